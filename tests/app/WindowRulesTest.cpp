#include "ApplicationTray.h"
#include "MainInterface.h"
#include "SolverWindow.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr int QUIT = 0;
constexpr int STILL_RUNNING = 2;
constexpr auto TIME_TO_QUIT = 5s;

QMainWindow* solverWindow(const MainInterface& interface)
{
    return interface.solverWindow()->window();
}

void showBoth(const MainInterface& interface)
{
    solverWindow(interface)->show();
    interface.indexManagerWindow()->show();
}

// Runs the main loop as the app does; what ended it: QUIT, or STILL_RUNNING when the time was up.
int runMainLoop()
{
    QTimer::singleShot(TIME_TO_QUIT, [] { QCoreApplication::exit(STILL_RUNNING); });
    return QApplication::exec();
}

QStringList titles(const QList<QAction*>& actions)
{
    QStringList texts;
    for (const QAction* action : actions)
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

} // namespace

TEST(WindowRules, BothWindowsCarryTheApplicationMenuBar)
{
    MainInterface interface(false);
    const QMenuBar* solverMenus = solverWindow(interface)->menuBar();
    const auto* indexMenus = interface.indexManagerWindow()->findChild<QMenuBar*>();
    ASSERT_TRUE(indexMenus);
    EXPECT_EQ(titles(solverMenus->actions()), (QStringList{"&File", "&Window", "&Help"}));
    EXPECT_EQ(indexMenus->actions(), solverMenus->actions());
    const QMenu* file = indexMenus->actions().front()->menu();
    EXPECT_TRUE(titles(file->actions()).contains(QStringLiteral("&Quit")));
}

TEST(WindowRules, WithoutATrayClosingTheLastWindowQuits)
{
    MainInterface interface(false);
    EXPECT_FALSE(interface.tray()->icon());
    showBoth(interface);
    bool runningAfterFirstClose = false;
    QTimer::singleShot(0, [&] { solverWindow(interface)->close(); });
    QTimer::singleShot(200ms, [&] {
        runningAfterFirstClose = true;
        interface.indexManagerWindow()->close();
    });

    EXPECT_EQ(runMainLoop(), QUIT);
    EXPECT_TRUE(runningAfterFirstClose);
}

TEST(WindowRules, WithATrayClosingTheWindowsLeavesTheServiceRunning)
{
    MainInterface interface(true);
    const QSystemTrayIcon* icon = interface.tray()->icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(icon->contextMenu());
    const QList<QAction*> entries = icon->contextMenu()->actions();
    EXPECT_EQ(titles(entries), (QStringList{"&Solver", "&Index Manager", "&Quit"}));
    showBoth(interface);
    QTimer::singleShot(0, [&] {
        solverWindow(interface)->close();
        interface.indexManagerWindow()->close();
    });

    EXPECT_EQ(runMainLoop(), STILL_RUNNING);
    EXPECT_FALSE(solverWindow(interface)->isVisible());

    // The tray brings the windows back, and its Quit ends the run.
    entries[0]->trigger();
    entries[1]->trigger();
    EXPECT_TRUE(solverWindow(interface)->isVisible());
    EXPECT_TRUE(interface.indexManagerWindow()->isVisible());
    QTimer::singleShot(0, [&] { entries.back()->trigger(); });
    EXPECT_EQ(runMainLoop(), QUIT);
}
