#include "MainInterface.h"

#include "Constants.h"
#include "HttpApi.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "SkyField.h"
#include "SolverDelegate.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

struct LogLine {
    QString text;
    QColor color;
};

// The real windows from their .ui files, with the HTTP API of the same solver on a free port.
class SolverWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        HttpApi::addRoutes(server, *solver);
        ASSERT_TRUE(server.start(0).started);
        port = server.port().value_or(0);
    }

    void TearDown() override
    {
        // A job still running must end before its controller goes.
        TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 120s);
        for (QFileDialog* panel : window()->findChildren<QFileDialog*>())
            panel->reject();
        QCoreApplication::processEvents();
    }

    QMainWindow* window() const { return interface.solverWindow(); }
    QString status() const { return solver->statusSnapshot().status; }

    // The file panel shown on the solver window, once one is.
    QFileDialog* panel() const
    {
        QFileDialog* shown = nullptr;
        TestEnvironment::processEventsUntil([&] {
            for (QFileDialog* candidate : window()->findChildren<QFileDialog*>())
                if (candidate->isVisible())
                    shown = candidate;
            return shown != nullptr;
        }, 5s);
        return shown;
    }

    bool noPanelShown() const
    {
        QCoreApplication::processEvents();
        for (QFileDialog* candidate : window()->findChildren<QFileDialog*>())
            if (candidate->isVisible())
                return false;
        return true;
    }

    static void choose(QFileDialog* panel, const QString& path)
    {
        panel->selectFile(path);
        static_cast<QDialog*>(panel)->accept(); // QFileDialog::accept, which checks the name as a click does
        QCoreApplication::processEvents();
    }

    std::vector<LogLine> logLines() const
    {
        QCoreApplication::processEvents();
        std::vector<LogLine> lines;
        const QTextEdit* log = window()->findChild<QTextEdit*>(QStringLiteral("logText"));
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
            if (!block.text().isEmpty())
                lines.push_back({block.text(), block.begin().fragment().charFormat().foreground().color()});
        return lines;
    }

    bool solveEnabled() const
    {
        QCoreApplication::processEvents();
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
        const auto answer =
            HttpClient::curl({QStringLiteral("-F"), QStringLiteral("image=@") + file, HttpClient::url(port, "/api/upload")});
        return QJsonDocument::fromJson(answer.output).object();
    }
    QJsonObject statusOverHttp() const
    {
        return QJsonDocument::fromJson(HttpClient::curl({HttpClient::url(port, "/api/status")}).output).object();
    }

    static QString writeFile(const QString& name)
    {
        const QString path = TestEnvironment::root() + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image");
        return path;
    }

    MainInterface interface;
    SolverDelegate* solver = interface.solver();
    HttpServer server{"Noctiplex test"};
    quint16 port = 0;
};

} // namespace

TEST(SolverWindowNames, ProposeThePickedNameWithoutItsExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/sky/M31.tif", "M31_wcs"}, {"/sky/a.b.fits", "a.b_wcs"}, {"/sky/image", "image_wcs"},
        {"/sky/.hidden", ".hidden_wcs"}, {"/s.d/image", "image_wcs"},
    };
    for (const auto& [picked, proposed] : cases) {
        SCOPED_TRACE(picked);
        EXPECT_EQ(SolverDelegate::defaultOutputName(QString::fromUtf8(picked)), QString::fromUtf8(proposed));
    }
}

// A full solve on the real suite, started through the window's own controls.
TEST_F(SolverWindowTest, ConfirmedImageSolvesWithoutSavePanelWhenWcsHeadersAreOff)
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    DEFAULTS().setString(QStringLiteral("solve-field-args"),
                         QStringLiteral("--scale-units arcsecperpix --scale-low 9 --scale-high 11"));
    const SkyField::Field field = SkyField::standardField();
    const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"), field);
    ASSERT_TRUE(rendered);

    window()->findChild<QPushButton*>(QStringLiteral("solveButton"))->click();
    QFileDialog* open = panel();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->labelText(QFileDialog::Accept), QStringLiteral("Select image file"));
    EXPECT_EQ(open->nameFilters(),
              QStringList{QStringLiteral("Images (*.fit *.fits *.jpeg *.jpg *.png *.tif *.tiff *.raw *.nef *.cr2)")});
    EXPECT_EQ(open->windowModality(), Qt::WindowModal);
    EXPECT_EQ(status(), QStringLiteral("ready")); // the claim comes at confirmation

    choose(open, rendered->imagePath);

    EXPECT_TRUE(noPanelShown());
    ASSERT_FALSE(logLines().empty());
    EXPECT_EQ(logLines().front().text, QStringLiteral("Processing manual request"));
    EXPECT_EQ(logLines().front().color, YELLOW());
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 120s));
    const StatusSnapshot result = solver->statusSnapshot();
    EXPECT_EQ(result.status, QStringLiteral("done")) << result.message.toStdString();
    ASSERT_TRUE(result.raCenter && result.decCenter && result.pixelScale);
    EXPECT_LT(SkyField::separation(*result.raCenter, *result.decCenter, field.ra, field.dec), 0.01);
    EXPECT_NEAR(*result.pixelScale, field.scale, field.scale * 0.01);
    EXPECT_TRUE(solveEnabled());
    EXPECT_FALSE(abortEnabled());
}

TEST_F(SolverWindowTest, CancelledSavePanelGivesBackTheEarlierJob)
{
    ASSERT_TRUE(solver->claim(QStringLiteral("\nProcessing HTTP request")));
    solver->setSolutionValue(SolverDelegate::SolutionValue::RaCenter, 83.8);
    solver->setSolutionValue(SolverDelegate::SolutionValue::PixelScale, 10.0);
    solver->done(QStringLiteral("\nDone in 1.5 seconds"));
    DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), true);
    const QString image = writeFile(QStringLiteral("M31.tif"));

    solver->solve();
    choose(panel(), image);
    QFileDialog* save = panel();
    ASSERT_TRUE(save);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->labelText(QFileDialog::Accept), QStringLiteral("Select output file"));
    EXPECT_EQ(save->directory().absolutePath(), QDir(TestEnvironment::root()).absolutePath());
    EXPECT_EQ(save->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), QStringLiteral("M31_wcs"));
    EXPECT_EQ(save->defaultSuffix(), QStringLiteral("fits"));

    // While the save panel is shown the solver is the window's.
    EXPECT_EQ(statusOverHttp().value("status").toString(), QStringLiteral("busy"));
    EXPECT_EQ(statusOverHttp().value("message").toString(), QStringLiteral("Processing manual request"));
    EXPECT_EQ(uploadOverHttp(image).value("errormessage").toString(), QStringLiteral("Solver busy"));
    EXPECT_TRUE(abortEnabled());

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
    EXPECT_EQ(lines.back().text, QStringLiteral("Solver busy"));
    EXPECT_EQ(lines[lines.size() - 2].text, QStringLiteral("Processing manual request"));

    EXPECT_EQ(uploadOverHttp(image).value("status").toString(), QStringLiteral("success"));
}

TEST_F(SolverWindowTest, ConfirmationStartsNothingWhenAnotherFrontEndHoldsTheSolver)
{
    const QString image = writeFile(QStringLiteral("field.fits"));
    solver->solve();
    QFileDialog* open = panel();
    ASSERT_TRUE(open);
    // An upload arrives while the panel is open; its job keeps the solver.
    ASSERT_TRUE(solver->claim(QStringLiteral("\nProcessing HTTP request")));

    choose(open, image);

    EXPECT_TRUE(noPanelShown());
    EXPECT_EQ(solver->statusSnapshot().message, QStringLiteral("Processing HTTP request"));
    for (const LogLine& line : logLines())
        EXPECT_NE(line.text, QStringLiteral("Processing manual request"));
    solver->releaseClaim();
}

TEST_F(SolverWindowTest, AbortButtonEndsTheProgramOfAnHttpJob)
{
    // Without a scale hint solve-field searches every index for seconds: long enough to abort it.
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"),
                                           SkyField::standardField());
    ASSERT_TRUE(rendered);
    ASSERT_EQ(uploadOverHttp(rendered->imagePath).value("status").toString(), QStringLiteral("success"));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] {
        return solver->task() && solver->statusSnapshot().message.startsWith(QStringLiteral("solve-field "));
    }, 60s));

    ASSERT_TRUE(abortEnabled());
    window()->findChild<QPushButton*>(QStringLiteral("abortButton"))->click();

    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return status() != QLatin1String("busy"); }, 30s));
    EXPECT_EQ(solver->statusSnapshot().status, QStringLiteral("failed"));
    EXPECT_EQ(solver->statusSnapshot().message, QStringLiteral("Failed to solve file"));
    bool aborted = false;
    for (const LogLine& line : logLines())
        aborted = aborted || (line.text == QStringLiteral("solve-field aborted") && line.color == RED());
    EXPECT_TRUE(aborted);
}

TEST_F(SolverWindowTest, CheckboxesAreStoredAndRestored)
{
    auto* removeFiles = window()->findChild<QCheckBox*>(QStringLiteral("removeFilesButton"));
    auto* writeHeaders = window()->findChild<QCheckBox*>(QStringLiteral("writeWCSHeadersButton"));
    solver->show();
    EXPECT_EQ(removeFiles->checkState(), Qt::Unchecked);
    EXPECT_EQ(writeHeaders->checkState(), Qt::Unchecked);

    removeFiles->click();
    EXPECT_TRUE(DEFAULTS().boolForKey(QStringLiteral("removeCreatedFiles")));
    writeHeaders->setCheckState(Qt::PartiallyChecked);
    solver->saveState();
    EXPECT_FALSE(DEFAULTS().boolForKey(QStringLiteral("writeWCSHeaders")));

    removeFiles->setCheckState(Qt::Unchecked);
    writeHeaders->setCheckState(Qt::Checked);
    solver->show();
    EXPECT_EQ(removeFiles->checkState(), Qt::Checked);
    EXPECT_EQ(writeHeaders->checkState(), Qt::Unchecked);
    EXPECT_TRUE(window()->isVisible());
}
