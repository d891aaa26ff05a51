#include "ApplicationTray.h"
#include "MainInterface.h"
#include "SolvePanel.h"
#include "SolverWindow.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QScreen>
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
// How long a loop that must not quit is watched before it counts as still running.
constexpr auto WATCHED_FOR = 5s;
// Where only a quit can end the loop, how long it may take on a busy machine.
constexpr auto QUIT_CEILING = 60s;

QMainWindow* solverWindow(const MainInterface& interface)
{
    return interface.solverWindow()->window();
}

// In the order of the first start: the index manager, then the solver window.
void showBoth(const MainInterface& interface)
{
    interface.indexManagerWindow()->show();
    solverWindow(interface)->show();
}

// Runs the main loop as the app does; what ended it: QUIT, or STILL_RUNNING when the time was up.
int runMainLoop(std::chrono::milliseconds time = WATCHED_FOR)
{
    QTimer::singleShot(time, [] { QCoreApplication::exit(STILL_RUNNING); });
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

    EXPECT_EQ(runMainLoop(QUIT_CEILING), QUIT);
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
    // The windows' shortcuts do nothing in the tray's menu, so it shows none.
    for (const QAction* entry : entries)
        EXPECT_TRUE(entry->shortcut().isEmpty()) << entry->text().toStdString();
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
    EXPECT_EQ(runMainLoop(QUIT_CEILING), QUIT);
}

// The tray goes away during the run: closing the windows then quits, whether or not the tray's
// going was noticed before the last window closed.
TEST(WindowRules, AfterTheTrayHasGoneClosingTheLastWindowQuits)
{
    for (const bool noticedBefore : {true, false}) {
        SCOPED_TRACE(noticedBefore ? "noticed before" : "noticed at the close");
        bool trayShown = true;
        MainInterface interface([&trayShown] { return trayShown; });
        ASSERT_TRUE(interface.tray()->icon());
        EXPECT_TRUE(interface.tray()->icon()->isVisible());
        showBoth(interface);

        trayShown = false;
        if (noticedBefore) {
            interface.tray()->checkTray();
            EXPECT_FALSE(interface.tray()->icon()->isVisible());
            EXPECT_TRUE(solverWindow(interface)->isVisible());
            EXPECT_TRUE(interface.indexManagerWindow()->isVisible());
        }
        QTimer::singleShot(0, [&] {
            solverWindow(interface)->close();
            interface.indexManagerWindow()->close();
        });

        EXPECT_EQ(runMainLoop(QUIT_CEILING), QUIT);
        EXPECT_FALSE(interface.tray()->icon()->isVisible());
    }
}

// The icon follows the tray, and a tray that goes while every window is closed brings the solver
// window back rather than leave a run nobody can reach.
TEST(WindowRules, TheIconFollowsTheTrayAndATrayThatGoesBringsAWindowBack)
{
    bool trayShown = false;
    MainInterface interface([&trayShown] { return trayShown; });
    EXPECT_FALSE(interface.tray()->icon());

    trayShown = true;
    interface.tray()->checkTray();
    ASSERT_TRUE(interface.tray()->icon());
    EXPECT_TRUE(interface.tray()->icon()->isVisible());
    EXPECT_FALSE(solverWindow(interface)->isVisible());

    trayShown = false;
    interface.tray()->checkTray();
    EXPECT_FALSE(interface.tray()->icon()->isVisible());
    EXPECT_TRUE(solverWindow(interface)->isVisible());

    trayShown = true;
    interface.tray()->checkTray();
    EXPECT_TRUE(interface.tray()->icon()->isVisible());
}

// Side by side where the screen has room for both, else cascaded: never one on top of the other.
TEST(WindowRules, AtTheFirstStartTheWindowsDoNotCoverEachOther)
{
    // Room for a title bar: the lower window's stays in sight.
    constexpr int TITLE_BAR = 24;
    MainInterface interface(false);
    showBoth(interface);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect solver = solverWindow(interface)->frameGeometry();
    const QRect indexManager = interface.indexManagerWindow()->frameGeometry();
    const auto where = [&] {
        return QStringLiteral("solver at %1,%2 %3x%4, index manager at %5,%6 %7x%8 on %9x%10")
            .arg(solver.x()).arg(solver.y()).arg(solver.width()).arg(solver.height())
            .arg(indexManager.x()).arg(indexManager.y()).arg(indexManager.width()).arg(indexManager.height())
            .arg(area.width()).arg(area.height()).toStdString();
    };
    if (solver.width() + indexManager.width() <= area.width())
        EXPECT_FALSE(solver.intersects(indexManager)) << where();
    else
        EXPECT_GE((indexManager.topLeft() - solver.topLeft()).manhattanLength(), 2 * TITLE_BAR) << where();
    EXPECT_TRUE(area.contains(solver.topLeft())) << where();
    EXPECT_TRUE(area.contains(indexManager.topLeft())) << where();
}

// Shown alone, the solver window sits in the middle of the screen.
TEST(WindowRules, ASolverWindowShownAloneIsCentred)
{
    // The desktop's frame may shift the window by a few pixels.
    constexpr int FRAME = 8;
    MainInterface interface(false);
    interface.solverWindow()->show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect solver = solverWindow(interface)->frameGeometry();
    EXPECT_LE((solver.center() - area.center()).manhattanLength(), FRAME)
        << solver.x() << "," << solver.y() << " " << solver.width() << "x" << solver.height() << " on "
        << area.width() << "x" << area.height();
}

TEST(WindowRules, TheOpenPanelShowsItsTypeFilterWhole)
{
    // Room for the combo box's arrow and frame.
    constexpr int COMBO_DECORATION = 40;
    // As on a desktop with larger type than this test process has.
    const QFont font = QApplication::font();
    QFont larger = font;
    larger.setPointSizeF(font.pointSizeF() * 1.5);
    QApplication::setFont(larger);
    MainInterface interface(false);
    solverWindow(interface)->show();
    auto* panel = new SolvePanel(SolvePanel::Kind::OpenImage, "Open", "Select image file", solverWindow(interface));
    panel->show();
    const auto* types = panel->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_TRUE(types);
    EXPECT_LE(types->fontMetrics().horizontalAdvance(types->currentText()) + COMBO_DECORATION, types->width())
        << types->currentText().toStdString() << " in " << types->width() << " pixels";
    panel->close();
    QApplication::setFont(font);
}
