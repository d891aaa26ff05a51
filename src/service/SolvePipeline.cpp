// SolverDelegate::solvePath and addArgs: the solve job, run on its own worker thread.

#include "SolverDelegate.h"

#include "Convert.h"
#include "Defaults.h"
#include "FileManager.h"
#include "IndexCatalogue.h"
#include "LogColours.h"
#include "MainQueue.h"
#include "Paths.h"
#include "SolveJob.h"
#include "SolverView.h"
#include "Workspace.h"
#include "WorkspacePaths.h"

#include <QSaveFile>

#include <chrono>
#include <system_error>

namespace {

// The leading line feed leaves a blank line in the log; the stored status message drops it.
const char* const FAILED_TO_SOLVE = "\nFailed to solve file";

double wallClockSeconds()
{
    // Only differences of this value are used: a start of 1000.0 and an end of 1012.5 give 12.5
    // seconds to doneMessage.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rewrites CONFIG atomically. A text that is not ASCII (a workspace path beyond ASCII) is
// not written and not reported; false only when the write failed.
bool writeConfiguration()
{
    const QString text = SolveJob::configurationText(FOLDER(), isIndexPresent);
    for (const QChar c : text)
        if (c.unicode() > 0x7F)
            return true;
    QSaveFile file(CONFIG());
    // QSaveFile writes a temporary file and renames it on commit, so a failure at any step leaves
    // the previous CONFIG in place. The ASCII check makes the Latin-1 byte count equal to
    // text.size().
    return file.open(QIODevice::WriteOnly) && file.write(text.toLatin1()) == text.size() && file.commit();
}

// Asks the main thread; a worker never touches a widget itself.
bool removeFilesChecked(const SolverDelegate& solver)
{
    bool checked = false;
    // The lambda sets checked through a reference; without a view it stays false and no files are
    // removed.
    MainQueue::call([&] {
        if (const SolverView* view = solver.view())
            checked = view->removeFilesChecked();
    });
    return checked;
}

// The job, in order; exactly one final report, which releases the solver.
void runJob(SolverDelegate& solver, const QString& inputPath, const std::optional<QString>& outputPath)
{
    // Without a message the status turns Busy and the previous message is kept.
    solver.busy();
    // A failed write is only logged; the job goes on with whatever CONFIG already holds.
    if (!writeConfiguration())
        solver.append(QStringLiteral("\nFailed to create configuration file"), RED());

    const QString temporaryFolder = Paths::temporaryFolder();
    if (temporaryFolder.isEmpty()) {
        // Without the private folder the temporary names would land in a shared or relative place.
        solver.failed(QLatin1String(FAILED_TO_SOLVE));
        return;
    }
    // The same input path gives the same stem in every run, so a repeated job reuses its file
    // names, and solve-field runs with --overwrite.
    const QString stem = SolveJob::stem(temporaryFolder, inputPath);
    const QString xy = stem + QStringLiteral(".xy");
    const QString axy = stem + QStringLiteral(".axy");
    const QString wcs = stem + QStringLiteral(".wcs");
    const double startTime = wallClockSeconds();

    QString fitsPath = inputPath;
    QString convertedPath;
    if (SolveJob::needsConversion(inputPath)) {
        fitsPath = stem + QStringLiteral(".fits");
        solver.busy(QStringLiteral("\nConverting %1 to %2...").arg(inputPath, fitsPath));
        if (!Convert(inputPath, fitsPath)) {
            solver.failed(QStringLiteral("\nFailed to convert %1 to FITS").arg(inputPath));
            return;
        }
        // Recorded only after a successful conversion, so clean-up removes the converted file and
        // never the user's own FITS input.
        convertedPath = fitsPath;
    }

    // Returns the done message, or nullopt at the first step that fails; execute has already
    // logged the reason.
    const auto solve = [&]() -> std::optional<QString> {
        if (!solver.execute(QStringLiteral("image2xy"), {QStringLiteral("-O"), QStringLiteral("-o"), xy, fitsPath})
                 .succeeded())
            return std::nullopt;
        QStringList arguments{QStringLiteral("--overwrite"),
                              QStringLiteral("--no-plots"),
                              QStringLiteral("--no-remove-lines"),
                              QStringLiteral("--no-verify-uniformize"),
                              QStringLiteral("--sort-column"),
                              QStringLiteral("FLUX"),
                              QStringLiteral("--uniformize"),
                              QStringLiteral("0"),
                              QStringLiteral("--axy"),
                              axy,
                              QStringLiteral("--config"),
                              CONFIG(),
                              xy};
        // The words from the defaults come after the xy file name, at the end of the command line.
        if (const std::optional<QString> extra = DEFAULTS().stringForKey(QStringLiteral("solve-field-args")))
            SolverDelegate::addArgs(arguments, *extra);
        if (!solver.execute(QStringLiteral("solve-field"), arguments).succeeded())
            return std::nullopt;
        // solve-field can exit with status 0 without finding a solution; a missing .wcs file
        // counts as a failure.
        if (!FILE_MANAGER().fileExists(wcs))
            return std::nullopt;
        if (outputPath &&
            !solver.execute(QStringLiteral("new-wcs"), {QStringLiteral("-d"), QStringLiteral("-i"), fitsPath,
                                                        QStringLiteral("-o"), *outputPath, QStringLiteral("-w"), wcs})
                 .succeeded())
            return std::nullopt;
        // Cleared just before wcsinfo, whose output lines execute parses into the solution values,
        // so a snapshot never shows values from an earlier job.
        solver.clearSolution();
        if (!solver.execute(QStringLiteral("wcsinfo"), {wcs}).succeeded())
            return std::nullopt;
        return SolveJob::doneMessage(wallClockSeconds() - startTime);
    };
    const std::optional<QString> doneMessage = solve();

    // Clean-up runs after success and failure alike and before the final report, so the solver
    // stays Busy while files are recycled.
    if (removeFilesChecked(solver))
        for (const QString& file : SolveJob::temporaryFiles(stem, convertedPath))
            WORKSPACE().recycle(file);

    // Exactly one of done and failed runs here, on every path that reaches this point.
    if (doneMessage)
        solver.done(*doneMessage);
    else
        solver.failed(QLatin1String(FAILED_TO_SOLVE));
}

} // namespace

void SolverDelegate::addArgs(QStringList& arguments, const QString& text)
{
    // Splits on single blanks only: "--downsample  2 " gives "--downsample" and "2". Tabs are not
    // separators and quotes are not honoured.
    arguments += text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void SolverDelegate::solvePath(const QString& inputPath, std::optional<QString> outputPath)
{
    // The job ends with its final report; the controller lives until the process ends.
    try {
        // The path and output are captured by value, so the detached worker never refers to the
        // caller's strings.
        m_startThread(ThreadRole::SolveJob, [this, inputPath, outputPath] { runJob(*this, inputPath, outputPath); })
            .detach();
    } catch (const std::system_error& error) {
        append(QStringLiteral("Can't start solve job (%1)").arg(QString::fromLocal8Bit(error.what())), RED());
        // Rethrown after logging, so the caller can give back its claim.
        throw;
    }
}
