/*
 * End-to-end tests that render a synthetic star field, run the whole solve job through
 * SolverDelegate and check its report, log, configuration file, output copy and clean-up. Each
 * case first empties the workspace of index files, the previous output and the trash, then
 * installs only the index files it needs. The solve helper claims the solver, starts the job and
 * pumps events until the status leaves "busy", then flushes queued window work before anything
 * reads the log.
 */
#include "SolverTestWindow.h"

#include "Defaults.h"
#include "LogColours.h"
#include "Paths.h"
#include "SkyField.h"
#include "SolveJob.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Largest accepted angular distance, in degrees, between the solved and the rendered field centre.
constexpr double CENTRE_TOLERANCE_DEGREES = 0.01;
// The solved pixel scale may differ from the rendered one by 1 percent of the rendered value.
constexpr double SCALE_TOLERANCE = 0.01; // relative

// End to end on the real solver suite and real Tycho-2 index files.
class SolvePipelineTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        // Each test decides which index files are present.
        QDir workspace(FOLDER());
        // System is included so broken links named index-*.fits, such as the dangling-link case
        // creates, are also found and removed.
        for (const QString& name : workspace.entryList({QStringLiteral("index-*.fits")}, QDir::Files | QDir::System))
            workspace.remove(name);
        // Nor does a case find what an earlier one in the same process left behind.
        QFile::remove(TestEnvironment::root() + QStringLiteral("/field_wcs.fits"));
        // Empties the trash under XDG_DATA_HOME so trashed() counts only files moved by the
        // current test.
        QDir(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Trash")).removeRecursively();
        field = SkyField::standardField();
        const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"), field);
        ASSERT_TRUE(rendered) << "skyfield failed";
        input = rendered->imagePath;
        // Derived the same way the job derives it, so the tests can predict every temporary file
        // path.
        stem = SolveJob::stem(Paths::temporaryFolder(), input);
    }

    // Claims the solver as a front end does, starts the job and waits for its final report.
    StatusSnapshot solve(const QString& inputPath, std::optional<QString> outputPath = std::nullopt)
    {
        // The leading line feed in the claim message puts a blank line before it in the log.
        EXPECT_TRUE(ui.solver.claim(QStringLiteral("\nProcessing manual request")));
        ui.solver.solvePath(inputPath, outputPath);
        // Pumps the main event loop while waiting so window work queued by the job keeps running,
        // for up to 120 seconds.
        EXPECT_TRUE(TestEnvironment::processEventsUntil(
            [&] { return ui.solver.statusSnapshot().status != QLatin1String("busy"); }, 120s));
        // Window work queued after the final status change may still be pending; without this
        // flush the log would miss its last lines.
        SolverTestWindow::flushMainQueue();
        return ui.solver.statusSnapshot();
    }

    // Yellow marks the request line and each tool's command and "done" lines, so this list traces
    // the steps the job took.
    QStringList yellowLines() const
    {
        QStringList lines;
        for (const auto& line : ui.logLines())
            if (line.color == YELLOW())
                lines << line.text;
        return lines;
    }

    static QStringList trashed()
    {
        return QDir(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Trash/files"))
            .entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    SolverTestWindow ui;
    SkyField::Field field;
    QString input;
    QString stem;
};

TEST_F(SolvePipelineTest, SolvesTheFieldAndWritesTheWcsCopy)
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    // A scale hint keeps the solve short; it also shows the setting's words reaching solve-field.
    DEFAULTS().setString(QStringLiteral("solve-field-args"),
                         QStringLiteral("  --scale-units   arcsecperpix --scale-low 9 --scale-high 11 "));
    const QString output = TestEnvironment::root() + QStringLiteral("/field_wcs.fits");

    const StatusSnapshot result = solve(input, output);

    EXPECT_EQ(result.status, QStringLiteral("done"));
    // The stored message has lost the line feed that doneMessage adds; only the shape of the
    // number is checked, and a minus sign is allowed.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Done in -?\\d+\\.\\d+ seconds$")).match(result.message).hasMatch())
        << result.message.toStdString();
    ASSERT_TRUE(result.raCenter && result.decCenter && result.pixelScale && result.orientation);
    EXPECT_LT(SkyField::separation(*result.raCenter, *result.decCenter, field.ra, field.dec), CENTRE_TOLERANCE_DEGREES);
    EXPECT_NEAR(*result.pixelScale, field.scale, field.scale * SCALE_TOLERANCE);

    const QString xy = stem + QStringLiteral(".xy"), wcs = stem + QStringLiteral(".wcs");
    // Steps in order: star extraction into the .xy file, the solve with the setting's words
    // appended after the fixed arguments, writing the WCS into the requested copy, then reading
    // the solution. The setting's runs of spaces become single separators.
    EXPECT_EQ(yellowLines(),
              (QStringList{
                  QStringLiteral("Processing manual request"),
                  QStringLiteral("image2xy -O -o %1 %2").arg(xy, input),
                  QStringLiteral("image2xy done"),
                  QStringLiteral("solve-field --overwrite --no-plots --no-remove-lines --no-verify-uniformize "
                                 "--sort-column FLUX --uniformize 0 --axy %1.axy --config %2 %3 --scale-units "
                                 "arcsecperpix --scale-low 9 --scale-high 11")
                      .arg(stem, CONFIG(), xy),
                  QStringLiteral("solve-field done"),
                  QStringLiteral("new-wcs -d -i %1 -o %2 -w %3").arg(input, output, wcs),
                  QStringLiteral("new-wcs done"),
                  QStringLiteral("wcsinfo %1").arg(wcs),
                  QStringLiteral("wcsinfo done"),
              }));
    EXPECT_EQ(ui.logLines().back().text, result.message);
    EXPECT_EQ(ui.logLines().back().color, GREEN());

    QFile copy(output);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // Reads the first four 2880-byte FITS blocks, enough to hold the header keys checked below.
    const QByteArray header = copy.read(2880 * 4);
    EXPECT_TRUE(header.contains("CTYPE1  = 'RA---TAN") && header.contains("CRVAL1")) << "no WCS header in the copy";

    QFile config(CONFIG());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray text = config.readAll();
    EXPECT_TRUE(text.startsWith("cpulimit 300\nadd_path " + QFile::encodeName(FOLDER()) + "\n"));
    // Every installed index file whose name starts with index-41 is listed, ten entries in all.
    EXPECT_EQ(text.count("\nindex index-41"), 10);
    // The checkbox was off: the job's files stay.
    EXPECT_TRUE(QFile::exists(wcs));
    EXPECT_TRUE(trashed().isEmpty());
}

TEST_F(SolvePipelineTest, WithoutIndexFilesTheJobFails)
{
    const QString output = TestEnvironment::root() + QStringLiteral("/field_wcs.fits");
    // Without index files the solver cannot match the field, so the job must end in failure.
    const StatusSnapshot result = solve(input, output);

    EXPECT_EQ(result.status, QStringLiteral("failed"));
    EXPECT_EQ(result.message, QStringLiteral("Failed to solve file"));
    // A failed job leaves all four solution values absent.
    EXPECT_FALSE(result.raCenter || result.decCenter || result.orientation || result.pixelScale);
    EXPECT_EQ(ui.logLines().back().text, QStringLiteral("Failed to solve file"));
    EXPECT_EQ(ui.logLines().back().color, RED());
    EXPECT_FALSE(QFile::exists(output));
    QFile config(CONFIG());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // The configuration is still written, holding no index lines.
    EXPECT_EQ(config.readAll(), "cpulimit 300\nadd_path " + QFile::encodeName(FOLDER()) + "\n");
    // After the failure the controls are back to idle: Solve enabled, Abort disabled.
    EXPECT_TRUE(ui.solveEnabled());
    EXPECT_FALSE(ui.abortEnabled());
}

TEST_F(SolvePipelineTest, CheckedRemoveFilesMovesTheTemporaryFilesToTheTrash)
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    DEFAULTS().setString(QStringLiteral("solve-field-args"),
                         QStringLiteral("--scale-units arcsecperpix --scale-low 9 --scale-high 11"));
    ui.removeFiles = true;

    EXPECT_EQ(solve(input).status, QStringLiteral("done"));

    // Only the job's own files are expected, with no converted FITS, since the input already ends
    // in ".fits".
    const QStringList files = SolveJob::temporaryFiles(stem, QString());
    for (const QString& file : files)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
    // Each temporary file was moved to the trash rather than deleted, one trash entry per file.
    EXPECT_EQ(trashed().size(), files.size());
    // Clean-up leaves the input image and the configuration alone.
    EXPECT_TRUE(QFile::exists(input));
    EXPECT_TRUE(QFile::exists(CONFIG()));
}

TEST_F(SolvePipelineTest, FailedConversionEndsTheJobAtOnce)
{
    // Removal is on, yet nothing must reach the trash: a failed conversion ends the job before any
    // later step or clean-up.
    ui.removeFiles = true;
    const QString picture = TestEnvironment::root() + QStringLiteral("/missing.png");

    const StatusSnapshot result = solve(picture);

    EXPECT_EQ(result.status, QStringLiteral("failed"));
    EXPECT_EQ(result.message, QStringLiteral("Failed to convert %1 to FITS").arg(picture));
    // The conversion target is the picture's stem in the temporary folder with ".fits" added.
    const QString converted = SolveJob::stem(Paths::temporaryFolder(), picture) + QStringLiteral(".fits");
    EXPECT_EQ(yellowLines(), (QStringList{QStringLiteral("Processing manual request"),
                                          QStringLiteral("Converting %1 to %2...").arg(picture, converted)}));
    EXPECT_TRUE(trashed().isEmpty());
}

TEST_F(SolvePipelineTest, ADanglingIndexLinkIsLeftOutOfTheConfiguration)
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    // Like a link into a package that has since been removed.
    ASSERT_TRUE(QFile::link(TestEnvironment::root() + QStringLiteral("/gone.fits"),
                            FOLDER() + QStringLiteral("/index-4219.fits")));
    DEFAULTS().setString(QStringLiteral("solve-field-args"),
                         QStringLiteral("--scale-units arcsecperpix --scale-low 9 --scale-high 11"));

    EXPECT_EQ(solve(input).status, QStringLiteral("done"));

    QFile config(CONFIG());
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QByteArray text = config.readAll();
    EXPECT_EQ(text.count("\nindex index-41"), 10);
    // The dangling link is left out, while the ten real index files are still listed.
    EXPECT_FALSE(text.contains("index-4219")) << text.toStdString();
}

} // namespace
