/*
 * Builds the names, configuration text and messages of a solve job from plain inputs, without
 * touching files or processes. jobKey hashes the input path, and stem puts that key after the
 * temporary folder; the job adds its file endings to the stem, and temporaryFiles lists the same
 * endings for clean-up. configurationText asks its callback about each catalogue file, so the
 * caller decides what counts as present.
 */
#include "SolveJob.h"

#include "ElapsedTime.h"
#include "IndexCatalogue.h"

namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;
constexpr int CPU_LIMIT_SECONDS = 300;

} // namespace

namespace SolveJob {

std::int64_t jobKey(const QString& inputPath)
{
    // Each byte is XORed in before the multiply, the FNV-1a order; the cast through unsigned char
    // keeps bytes above 0x7F from sign-extending.
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (const char byte : inputPath.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= FNV_PRIME;
    }
    // A hash with its top bit set becomes negative, so a stem can read "<folder>-<digits>".
    return static_cast<std::int64_t>(hash);
}

QString stem(const QString& temporaryFolder, const QString& inputPath)
{
    return temporaryFolder + QString::number(jobKey(inputPath));
}

bool needsConversion(const QString& inputPath)
{
    // "photo.fts" and "photo.FITS" both return true and are converted.
    return !inputPath.endsWith(QLatin1String(".fit")) && !inputPath.endsWith(QLatin1String(".fits"));
}

QString configurationText(const QString& folder, const std::function<bool(const QString&)>& isPresent)
{
    // The folder is inserted as given, so a folder with a line feed would split the add_path line.
    QString text = QStringLiteral("cpulimit %1\nadd_path %2\n").arg(CPU_LIMIT_SECONDS).arg(folder);
    for (const IndexEntry& entry : FILES())
        for (const QString& name : entry.files)
            if (isPresent(name))
                text += QStringLiteral("index ") + name + QLatin1Char('\n');
    return text;
}

QStringList temporaryFiles(const QString& stem, const QString& convertedPath)
{
    QStringList files;
    // There are eight endings, so the list has eight or nine entries.
    for (const char* ending : {".xy", ".wcs", ".axy", ".corr", ".match", ".rdls", ".solved", "-indx.xyls"})
        files << stem + QLatin1String(ending);
    if (!convertedPath.isEmpty())
        files << convertedPath;
    return files;
}

QString doneMessage(double seconds)
{
    return QStringLiteral("\nDone in ") + elapsedSecondsText(seconds) + QStringLiteral(" seconds");
}

} // namespace SolveJob
