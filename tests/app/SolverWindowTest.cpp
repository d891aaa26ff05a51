/*
 * Tests of the solver window that drive its real widgets and, at the same time, the HTTP API of
 * the same solver, so both front ends compete for one claim. The fixture builds the interface,
 * registers the API routes on its solver and starts a server on a free port. Its helpers poll for
 * the visible file panel, read the log with each line's colour, and check that a button and its
 * menu action agree. TearDown waits out a busy job and rejects open panels before the members go.
 * The tests cover claiming at confirmation, handing back claims, panel folders, the log bound,
 * checkbox storage and name rules.
 */
#include "MainInterface.h"

#include "Defaults.h"
#include "HttpApi.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "LogColours.h"
#include "SkyField.h"
#include "SolvePanel.h"
#include "SolverDelegate.h"
#include "SolverWindow.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

} // namespace

// Readable texts in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// One non-empty block of the log, with the foreground colour of its first fragment, so a test can
// check both, e.g. "Solver busy" in RED().
struct LogLine {
    QString text;
    QColor color;
};

// The real windows from their .ui files, with the HTTP API of the same solver on a free port.
class SolverWindowTest : public ::testing::Test {
protected:
    // Runs before each case; a failed ASSERT here stops the case before its body runs.
    void SetUp() override
    {
        // Index files are installed into this folder by the cases that solve.
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        // Settings an earlier case in the same process stored do not carry over.
        for (const char* key : {"removeCreatedFiles", "writeWCSHeaders", "solve-field-args"})
            DEFAULTS().removeKey(QLatin1String(key));
        // The routes act on the very solver the window uses, so an upload and a window
        // confirmation contend for the same claim.
        HttpApi::addRoutes(server, *solver);
        // Port 0 lets the system pick a free port, so cases never collide on one.
        ASSERT_TRUE(server.start(0).started);
        // If no port is known, 0 is kept and the URLs built from it reach no server.
        port = server.port().value_or(0);
    }

    // Runs after each case, even one that failed an assertion midway.
    void TearDown() override
    {
        // A job still running must end before its controller goes.
        TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 120s);
        // Panels left open are rejected, and the events are processed, so their rejections are
        // handled while the window and solver still exist.
        for (QFileDialog* panel : window()->findChildren<QFileDialog*>())
            panel->reject();
        QCoreApplication::processEvents();
    }

    // The top-level window that holds the solver window's widgets; every findChild below searches
    // it.
    QMainWindow* window() const { return interface.solverWindow()->window(); }
    // One of the status words the cases compare: "ready", "busy", "done" or "failed".
    QString status() const { return solver->statusSnapshot().status; }

    // The file panel shown on the solver window, once one is.
    QFileDialog* panel() const
    {
        // When several panels are visible, the last one found wins; after an open panel is
        // confirmed, this is the save panel when one follows.
        QFileDialog* shown = nullptr;
        TestEnvironment::processEventsUntil([&] {
            for (QFileDialog* candidate : window()->findChildren<QFileDialog*>())
                if (candidate->isVisible())
                    shown = candidate;
            // On a 60 s timeout this stays nullptr, which is why callers ASSERT_TRUE the result.
            return shown != nullptr;
        }, 60s);
        return shown;
    }

    bool noPanelShown() const
    {
        // Pending events run first, so a panel closed by a queued event already counts as hidden.
        QCoreApplication::processEvents();
        for (QFileDialog* candidate : window()->findChildren<QFileDialog*>())
            if (candidate->isVisible())
                return false;
        return true;
    }

    static void choose(QFileDialog* panel, const QString& path)
    {
        // Picks `path` and confirms it, then runs pending events so the window's reaction, showing
        // a save panel or claiming the solver, has happened before the caller checks.
        panel->selectFile(path);
        static_cast<QDialog*>(panel)->accept(); // QFileDialog::accept, which checks the name as a click does
        QCoreApplication::processEvents();
    }

    // Types `name` into the panel's file name field and confirms it, as a user does.
    static void type(QFileDialog* panel, const QString& name)
    {
        // The text goes into the panel's own name field, so the panel's check sees exactly what
        // was typed; no events run here, and the caller's next helper processes them.
        panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(name);
        static_cast<QDialog*>(panel)->accept();
    }

    std::vector<LogLine> logLines() const
    {
        QCoreApplication::processEvents();
        std::vector<LogLine> lines;
        const QPlainTextEdit* log = window()->findChild<QPlainTextEdit*>(QStringLiteral("logText"));
        // Empty blocks are skipped, so blank lines in the log never count toward sizes or show up
        // as the last line.
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
            if (!block.text().isEmpty())
                lines.push_back({block.text(), block.begin().fragment().charFormat().foreground().color()});
        return lines;
    }

    bool solveEnabled() const
    {
        QCoreApplication::processEvents();
        // True only when button and menu action are both enabled, so EXPECT_FALSE on it passes if
        // either one is disabled.
        return window()->findChild<QPushButton*>(QStringLiteral("solveButton"))->isEnabled()
               && window()->findChild<QAction*>(QStringLiteral("solveMenu"))->isEnabled();
    }
    bool abortEnabled() const
    {
        QCoreApplication::processEvents();
        return window()->findChild<QPushButton*>(QStringLiteral("abortButton"))->isEnabled()
               && window()->findChild<QAction*>(QStringLiteral("abortMenu"))->isEnabled();
    }

    QJsonObject uploadOverHttp(const QString& file) const
    {
        // A multipart POST with the file as field "image"; output that is not JSON yields an empty
        // object, whose values read as empty strings.
        const auto answer =
            HttpClient::curl({QStringLiteral("-F"), QStringLiteral("image=@") + file, HttpClient::url(port, "/api/upload")});
        return QJsonDocument::fromJson(answer.output).object();
    }
    QJsonObject statusOverHttp() const
    {
        return QJsonDocument::fromJson(HttpClient::curl({HttpClient::url(port, "/api/status")}).output).object();
    }

    // The content is never an image, so these files serve cases where only the name, the claim or
    // the panel flow matters.
    static QString writeFile(const QString& name)
    {
        const QString path = TestEnvironment::root() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image");
        return path;
    }

    // A job whose worker cannot be created, as when the process has no threads left.
    void makeJobsUnstartable()
    {
        // Throws the same error std::thread throws when no thread can be made, so the job's start
        // fails after its claim has succeeded.
        solver->setThreadStarter([](SolverDelegate::ThreadRole, const std::function<void()>&) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    }

    // Confirms `image` in a new open panel; the save panel, when one follows, is the panel shown.
    void confirmImage(const QString& image)
    {
        // Goes through the window's action, which shows the open panel that panel() then finds.
        actions->solve();
        choose(panel(), image);
    }

    // The solver as a job left it, to be given back by a claim that starts nothing.
    void finishEarlierJob()
    {
        // Claim then done leaves a finished job whose snapshot reads "done" with "Done in 1.5
        // seconds", the state the cases expect to see again.
        ASSERT_TRUE(solver->claim(QStringLiteral("\nProcessing HTTP request")));
        solver->done(QStringLiteral("\nDone in 1.5 seconds"));
    }

    // Declared first because solver and actions are initialised from it, and members are built in
    // declaration order.
    MainInterface interface{false};
    SolverDelegate* solver = interface.solver();
    SolverWindow* actions = interface.solverWindow();
    // Declared after the interface, so it is destroyed first and stops serving requests before the
    // solver goes.
    HttpServer server{"Noctiplex test"};
    quint16 port = 0;
};

} // namespace

TEST(SolverWindowNames, ProposeThePickedNameWithoutItsExtension)
{
    // Only the last extension goes: "a.b.fits" gives "a.b_wcs"; a leading dot is no extension, and
    // a dot in the folder "s.d" is ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"/sky/M31.tif", "M31_wcs"}, {"/sky/a.b.fits", "a.b_wcs"}, {"/sky/image", "image_wcs"},
        {"/sky/.hidden", ".hidden_wcs"}, {"/s.d/image", "image_wcs"},
    };
    for (const auto& [picked, proposed] : cases) {
        SCOPED_TRACE(picked);
        EXPECT_EQ(SolvePanel::defaultOutputName(QString::fromUtf8(picked)), QString::fromUtf8(proposed));
    }
}

// A full solve on the real suite, started through the window's own controls.
TEST_F(SolverWindowTest, ConfirmedImageSolvesWithoutSavePanelWhenWcsHeadersAreOff)
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    // The 9 to 11 arcsec-per-pixel range narrows the search, so the solve ends well within the
    // wait below.
    DEFAULTS().setString(QStringLiteral("solve-field-args"),
                         QStringLiteral("--scale-units arcsecperpix --scale-low 9 --scale-high 11"));
    const SkyField::Field field = SkyField::standardField();
    const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"), field);
    ASSERT_TRUE(rendered);

    // A click on the button, not the action method, so the window's own wiring is tested.
    window()->findChild<QPushButton*>(QStringLiteral("solveButton"))->click();
    QFileDialog* open = panel();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->labelText(QFileDialog::Accept), QStringLiteral("Select image file"));
    EXPECT_EQ(open->nameFilters(),
              QStringList{QStringLiteral("Images (*.fit *.fits *.jpeg *.jpg *.png *.tif *.tiff *.raw *.nef *.cr2)")});
    EXPECT_EQ(open->windowModality(), Qt::WindowModal);
    EXPECT_EQ(status(), QStringLiteral("ready")); // the claim comes at confirmation

    // SetUp removed writeWCSHeaders, so no save panel follows and the job starts at this
    // confirmation.
    choose(open, rendered->imagePath);

    EXPECT_TRUE(noPanelShown());
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(logLines().front().text, QStringLiteral("Processing manual request"));
    EXPECT_EQ(logLines().front().color, YELLOW());
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 120s));
    const StatusSnapshot result = solver->statusSnapshot();
    EXPECT_EQ(result.status, QStringLiteral("done")) << result.message.toStdString();
    ASSERT_TRUE(result.raCenter && result.decCenter && result.pixelScale);
    // The solved centre must lie within 0.01 of the rendered one and the pixel scale within 1 % of
    // it.
    EXPECT_LT(SkyField::separation(*result.raCenter, *result.decCenter, field.ra, field.dec), 0.01);
    EXPECT_NEAR(*result.pixelScale, field.scale, field.scale * 0.01);
    EXPECT_TRUE(solveEnabled());
    EXPECT_FALSE(abortEnabled());
}

// An earlier finished job with RA 83.8 and scale 10 is set up first, then a manual job is begun
// and its save panel cancelled.
TEST_F(SolverWindowTest, CancelledSavePanelGivesBackTheEarlierJob)
{
    ASSERT_TRUE(solver->claim(QStringLiteral("\nProcessing HTTP request")));
    solver->setSolutionValue(SolverDelegate::SolutionValue::RaCenter, 83.8);
    solver->setSolutionValue(SolverDelegate::SolutionValue::PixelScale, 10.0);
    solver->done(QStringLiteral("\nDone in 1.5 seconds"));
    DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), true);
    const QString image = writeFile(QStringLiteral("M31.tif"));

    actions->solve();
    choose(panel(), image);
    QFileDialog* save = panel();
    ASSERT_TRUE(save);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->labelText(QFileDialog::Accept), QStringLiteral("Select output file"));
    // The save panel opens in the picked image's folder, here the test root.
    EXPECT_EQ(save->directory().absolutePath(), QDir(TestEnvironment::root()).absolutePath());
    EXPECT_EQ(save->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), QStringLiteral("M31_wcs"));
    EXPECT_EQ(save->defaultSuffix(), QStringLiteral("fits"));

    // While the save panel is shown the solver is the window's.
    EXPECT_EQ(statusOverHttp().value("status").toString(), QStringLiteral("busy"));
    EXPECT_EQ(statusOverHttp().value("message").toString(), QStringLiteral("Processing manual request"));
    EXPECT_EQ(uploadOverHttp(image).value("errormessage").toString(), QStringLiteral("Solver busy"));
    EXPECT_TRUE(abortEnabled());

    // Cancelling hands the claim back, so the earlier job's snapshot is shown again.
    save->reject();
    QCoreApplication::processEvents();

    const StatusSnapshot after = solver->statusSnapshot();
    EXPECT_EQ(after.status, QStringLiteral("done"));
    EXPECT_EQ(after.message, QStringLiteral("Done in 1.5 seconds"));
    EXPECT_EQ(after.raCenter, 83.8);
    EXPECT_EQ(after.pixelScale, 10.0);
    EXPECT_TRUE(solveEnabled());
    EXPECT_FALSE(abortEnabled());
    const auto lines = logLines();
    // The refused upload logged "Solver busy" after the manual request's line; cancelling adds no
    // line of its own.
    EXPECT_EQ(lines.back().text, QStringLiteral("Solver busy"));
    EXPECT_EQ(lines[lines.size() - 2].text, QStringLiteral("Processing manual request"));

    // With the claim given back, an upload is accepted again.
    EXPECT_EQ(uploadOverHttp(image).value("status").toString(), QStringLiteral("success"));
}

TEST_F(SolverWindowTest, ConfirmationStartsNothingWhenAnotherFrontEndHoldsTheSolver)
{
    const QString image = writeFile(QStringLiteral("field.fits"));
    actions->solve();
    QFileDialog* open = panel();
    ASSERT_TRUE(open);
    // An upload arrives while the panel is open; its job keeps the solver.
    ASSERT_TRUE(solver->claim(QStringLiteral("\nProcessing HTTP request")));

    choose(open, image);

    EXPECT_TRUE(noPanelShown());
    EXPECT_EQ(solver->statusSnapshot().message, QStringLiteral("Processing HTTP request"));
    for (const LogLine& line : logLines())
        EXPECT_NE(line.text, QStringLiteral("Processing manual request"));
    // The user is told why nothing happened, as an upload refused over HTTP is.
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(logLines().back().text, QStringLiteral("Solver busy"));
    EXPECT_EQ(logLines().back().color, RED());
    // The claim is given back so TearDown does not wait out its full timeout on a busy status.
    solver->releaseClaim();
}

// The save panel opens in the picked image's folder, however the image was picked, and the next
// open panel starts in the folder last used.
TEST_F(SolverWindowTest, PanelsOpenInTheImagesFolder)
{
    ASSERT_TRUE(QDir(TestEnvironment::root()).mkpath(QStringLiteral("sky/m31")));
    const QString folder = TestEnvironment::root() + QStringLiteral("/sky/m31");
    const QString image = writeFile(QStringLiteral("sky/m31/M31.tif"));
    DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), true);

    actions->solve();
    QFileDialog* open = panel();
    ASSERT_TRUE(open);
    // A first open panel starts in the home folder.
    EXPECT_EQ(open->directory().absolutePath(), QDir::homePath());
    // A full path is typed rather than selected, and the save panel still opens in the image's
    // folder.
    type(open, image);
    QFileDialog* save = panel();
    ASSERT_TRUE(save);
    ASSERT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->directory().absolutePath(), folder);
    save->reject();
    QCoreApplication::processEvents();

    actions->solve();
    open = panel();
    ASSERT_TRUE(open);
    // The next open panel starts in the folder of the image picked last.
    EXPECT_EQ(open->directory().absolutePath(), folder);
}

TEST_F(SolverWindowTest, AbortButtonEndsTheProgramOfAnHttpJob)
{
    // Without a scale hint solve-field searches every index for seconds: long enough to abort it.
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"),
                                           SkyField::standardField());
    ASSERT_TRUE(rendered);
    ASSERT_EQ(uploadOverHttp(rendered->imagePath).value("status").toString(), QStringLiteral("success"));
    // Waits until a task exists and the message names solve-field, so the abort hits a running
    // program.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] {
        return solver->task() && solver->statusSnapshot().message.startsWith(QStringLiteral("solve-field "));
    }, 60s));

    ASSERT_TRUE(abortEnabled());
    window()->findChild<QPushButton*>(QStringLiteral("abortButton"))->click();

    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 60s));
    EXPECT_EQ(solver->statusSnapshot().status, QStringLiteral("failed"));
    EXPECT_EQ(solver->statusSnapshot().message, QStringLiteral("Failed to solve file"));
    bool aborted = false;
    for (const LogLine& line : logLines())
        aborted = aborted || (line.text == QStringLiteral("solve-field aborted") && line.color == RED());
    EXPECT_TRUE(aborted);
}

// Lines past the bound drop the oldest: the log stays the same size however long the app runs.
TEST_F(SolverWindowTest, TheLogKeepsItsLastLinesOnly)
{
    constexpr int BEYOND = 50;
    constexpr int ADDED = SolverWindow::LOG_LINES_KEPT + BEYOND;
    SolverWindow& view = *interface.solverWindow();
    const int before = int(logLines().size());
    for (int i = 0; i < ADDED; ++i)
        view.appendLog(QStringLiteral("line %1").arg(i), std::nullopt);
    const std::vector<LogLine> lines = logLines();
    ASSERT_EQ(lines.size(), size_t(SolverWindow::LOG_LINES_KEPT));
    EXPECT_EQ(lines.front().text, QStringLiteral("line %1").arg(ADDED - SolverWindow::LOG_LINES_KEPT));
    EXPECT_EQ(lines.back().text, QStringLiteral("line %1").arg(ADDED - 1));
    EXPECT_LE(before, BEYOND);
}

TEST_F(SolverWindowTest, CheckboxesAreStoredAndRestored)
{
    auto* removeFiles = window()->findChild<QCheckBox*>(QStringLiteral("removeFilesButton"));
    auto* writeHeaders = window()->findChild<QCheckBox*>(QStringLiteral("writeWCSHeadersButton"));
    // Showing the window loads both boxes from the stored settings.
    actions->show();
    EXPECT_EQ(removeFiles->checkState(), Qt::Unchecked);
    EXPECT_EQ(writeHeaders->checkState(), Qt::Unchecked);

    // A click stores the value at once, without saveState.
    removeFiles->click();
    EXPECT_TRUE(DEFAULTS().boolForKey(QStringLiteral("removeCreatedFiles")));
    // A partial check is saved as off.
    writeHeaders->setCheckState(Qt::PartiallyChecked);
    actions->saveState();
    EXPECT_FALSE(DEFAULTS().boolForKey(QStringLiteral("writeWCSHeaders")));

    // These changes are not saved, so the next show puts back the stored values.
    removeFiles->setCheckState(Qt::Unchecked);
    writeHeaders->setCheckState(Qt::Checked);
    actions->show();
    EXPECT_EQ(removeFiles->checkState(), Qt::Checked);
    EXPECT_EQ(writeHeaders->checkState(), Qt::Unchecked);
    EXPECT_TRUE(window()->isVisible());
}

// From a successful claim, a job that cannot start gives the claim back on every front end: the
// solver shows the earlier job again, and the log says why nothing ran.
TEST_F(SolverWindowTest, AClaimWhoseJobCannotStartIsGivenBack)
{
    const QString image = writeFile(QStringLiteral("field.fits"));
    // Each front end is tried in turn against the same earlier job, with every job unstartable.
    const std::pair<const char*, std::function<void()>> paths[] = {
        {"window", [&] { confirmImage(image); }},
        {"window with save panel",
         [&] {
             DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), true);
             confirmImage(image);
             choose(panel(), TestEnvironment::root() + QStringLiteral("/field_wcs.fits"));
             // The setting is turned off again so the entries after this one run with headers off.
             DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), false);
         }},
        {"HTTP POST", [&] { uploadOverHttp(image); }},
        {"HTTP PUT",
         [&] {
             HttpClient::curl({QStringLiteral("-T"), image, HttpClient::url(port, "/api/upload")});
         }},
    };
    finishEarlierJob();
    makeJobsUnstartable();
    for (const auto& [name, startJob] : paths) {
        SCOPED_TRACE(name);
        const size_t linesBefore = logLines().size();

        startJob();

        const StatusSnapshot after = solver->statusSnapshot();
        EXPECT_EQ(after.status, QStringLiteral("done"));
        EXPECT_EQ(after.message, QStringLiteral("Done in 1.5 seconds"));
        EXPECT_TRUE(solveEnabled());
        EXPECT_FALSE(abortEnabled());
        EXPECT_TRUE(noPanelShown());
        const auto lines = logLines();
        ASSERT_GT(lines.size(), linesBefore);
        // The failure is logged in red, starting "Can't start solve job (".
        EXPECT_TRUE(lines.back().text.startsWith(QStringLiteral("Can't start solve job ("))) << lines.back().text.toStdString();
        EXPECT_EQ(lines.back().color, RED());
    }
}

// Only the ten image types, in any case, count as images, whatever the folder is called. A typed
// name of another type leaves the open panel open and the solver free.
TEST_F(SolverWindowTest, OpenPanelConfirmsOnlyTheTenImageTypesInAnyCase)
{
    // "m.fits.gz" ends in gz, and "sky.fits/image" is a file named image inside a folder named
    // sky.fits.
    const std::pair<const char*, bool> cases[] = {
        {"M31.fits", true},   {"M31.FIT", true},         {"m.Jpeg", true},   {"m.jpg", true},       {"m.PNG", true},
        {"m.tif", true},      {"m.TIFF", true},          {"m.raw", true},    {"m.NEF", true},       {"m.cr2", true},
        {"notes.txt", false}, {"image", false},          {"fits", false},    {"m.fits.gz", false},
        {"sky.fits/image", false},
    };
    // The folder must exist for writeFile to create "sky.fits/image".
    ASSERT_TRUE(QDir(TestEnvironment::root()).mkpath(QStringLiteral("sky.fits")));
    // A confirmed image then shows as a "Can't start" log line while the status stays "ready", so
    // a claim is seen without any job running.
    makeJobsUnstartable();
    for (const auto& [name, isImage] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SolvePanel::isImageName(writeFile(QString::fromUtf8(name))), isImage);

        actions->solve();
        // A QPointer, since a confirmed panel may be deleted; a null pointer then counts as not
        // shown.
        const QPointer<QFileDialog> open = panel();
        ASSERT_TRUE(open);
        type(open, QString::fromUtf8(name));
        const auto lines = logLines();
        const bool claimed = !lines.empty() && lines.back().text.startsWith(QStringLiteral("Can't start"));
        EXPECT_EQ(open && open->isVisible(), !isImage);
        EXPECT_EQ(claimed, isImage);
        EXPECT_EQ(status(), QStringLiteral("ready"));
        if (open)
            open->reject();
        // The log is cleared every round so its last line belongs to this case.
        window()->findChild<QPlainTextEdit*>(QStringLiteral("logText"))->clear();
        QCoreApplication::processEvents();
    }
}

// Whatever name is typed, the output file ends in ".fits" (in any case), whatever the folder is
// called.
TEST_F(SolverWindowTest, SavePanelGivesTheNameTheFitsEnding)
{
    const std::pair<const char*, const char*> cases[] = {
        {"out.txt", "out.txt.fits"}, {"out", "out.fits"},         {"out.fits", "out.fits"},
        {"OUT.FITS", "OUT.FITS"},    {"out.fit", "out.fit.fits"}, {"o.fits/out", "o.fits/out.fits"},
    };
    // The folder "o.fits" exists, so in "o.fits/out" the ending is judged on the file name only.
    ASSERT_TRUE(QDir(TestEnvironment::root()).mkpath(QStringLiteral("o.fits")));
    DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), true);
    makeJobsUnstartable();
    const QString image = writeFile(QStringLiteral("M31.tif"));
    for (const auto& [typed, saved] : cases) {
        SCOPED_TRACE(typed);
        const QString savedPath = TestEnvironment::root() + QLatin1Char('/') + QString::fromUtf8(saved);
        EXPECT_EQ(SolvePanel::withFitsEnding(TestEnvironment::root() + QLatin1Char('/') + QString::fromUtf8(typed)),
                  savedPath);

        confirmImage(image);
        QFileDialog* save = panel();
        ASSERT_TRUE(save);
        ASSERT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
        QString output;
        // The panel reports the final name after its checks, e.g. "out" becomes "out.fits" under
        // the root.
        QObject::connect(save, &QFileDialog::fileSelected, [&output](const QString& file) { output = file; });
        type(save, QString::fromUtf8(typed));
        EXPECT_EQ(output, savedPath);
        EXPECT_EQ(status(), QStringLiteral("ready"));
        QCoreApplication::processEvents();
    }
}
