/*
 * Runs the app's interface in-process and checks which windows show after
 * applicationDidFinishLaunching. With no index file in the workspace, the index manager shows and
 * then the solver window; with one, only the solver window shows. Both tests share one
 * MainInterface that is never destroyed and the same workspace folder, so the index file the
 * second test writes stays there for anything that runs after it.
 */
#include "MainInterface.h"
#include "SolverWindow.h"

#include "AppDelegate.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the order in which windows are shown.
class ShowRecorder : public QObject {
public:
    std::vector<QObject*> shown;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            shown.push_back(watched);
        // Returning false lets the Show event go on to the window; the filter only observes.
        return false;
    }
};

// The interface lives for the rest of the process, as in the app: the named-pipe listener that
// the launch starts keeps using the solver until the process ends.
MainInterface& launchedInterface()
{
    static MainInterface* const interface = new MainInterface(false);
    return *interface;
}

QString logText(const MainInterface& interface)
{
    // Called on each poll of processEventsUntil; the log is found by its object name logText.
    QCoreApplication::processEvents();
    return interface.solverWindow()->window()->findChild<QPlainTextEdit*>(QStringLiteral("logText"))->toPlainText();
}

} // namespace

TEST(LaunchHandOver, WithoutIndexFilesTheIndexManagerOpensFirstThenTheSolverWindow)
{
    MainInterface& interface = launchedInterface();
    ShowRecorder recorder;
    interface.solverWindow()->window()->installEventFilter(&recorder);
    interface.indexManagerWindow()->installEventFilter(&recorder);

    interface.appDelegate()->applicationDidFinishLaunching();

    // Exactly two Show events are allowed, so any extra showing of either window fails here before
    // the order is checked.
    ASSERT_EQ(recorder.shown.size(), 2u);
    EXPECT_EQ(recorder.shown[0], interface.indexManagerWindow());
    EXPECT_EQ(recorder.shown[1], interface.solverWindow()->window());
    // Activation and the listener's start line may come later than the show, so both are polled
    // for up to a minute.
    EXPECT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return QApplication::activeWindow() == interface.solverWindow()->window(); }, 60s));
    EXPECT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return logText(interface).contains(QStringLiteral("IPC listener started")); }, 60s));
}

TEST(LaunchHandOver, WithAnIndexFileOnlyTheSolverWindowOpens)
{
    ASSERT_TRUE(QDir().mkpath(FOLDER()));
    QFile index(FOLDER() + QStringLiteral("/index-4207-03.fits"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // An empty file is enough: only the file's presence and name matter here.
    index.close();
    MainInterface& interface = launchedInterface();

    interface.appDelegate()->applicationDidFinishLaunching();

    EXPECT_FALSE(interface.indexManagerWindow()->isVisible());
    EXPECT_TRUE(interface.solverWindow()->window()->isVisible());
}
