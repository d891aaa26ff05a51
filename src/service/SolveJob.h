#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// The pure parts of a solve job: its names, the configuration text and the elapsed-time text.
namespace SolveJob {

// 64-bit FNV-1a of the path's UTF-8 bytes, read as a signed integer: the same path gives the
// same key in every run.
std::int64_t jobKey(const QString& inputPath);

// `temporaryFolder` (ending in "/") followed directly by the job key in base 10.
QString stem(const QString& temporaryFolder, const QString& inputPath);

// True unless the path ends in ".fit" or ".fits" (case-sensitive).
bool needsConversion(const QString& inputPath);

// "cpulimit 300", "add_path " + folder, then "index " + name for each catalogue file that
// `isPresent` finds; every line ends with "\n".
QString configurationText(const QString& folder, const std::function<bool(const QString&)>& isPresent);

// The files of a job that the clean-up moves to the Trash, in order; the converted FITS file
// last when there is one (empty `convertedPath` when there is none).
QStringList temporaryFiles(const QString& stem, const QString& convertedPath);

// "\nDone in " + elapsedSecondsText + " seconds".
QString doneMessage(double seconds);

} // namespace SolveJob
