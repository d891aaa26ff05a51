#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The application's icon in the desktop's system tray, while the desktop has one: its menu
// offers the solver window, the index manager and Quit, and a click on it shows the solver
// window. A tray may come and go during a run (a panel restarts, a tray applet is removed), so
// it is asked for again every TRAY_CHECK_INTERVAL and when the last window closes: with a tray,
// closing the windows leaves the service running; without one, closing the last window quits,
// and a tray that goes while no window is shown brings the solver window back, so that no
// invisible process keeps the service's port and pipes.
class ApplicationTray : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ApplicationTray)

public:
    // Whether the desktop offers a tray now (QSystemTrayIcon::isSystemTrayAvailable()).
    using TrayQuery = std::function<bool()>;

    // Qt tells of no tray coming or going, so it is polled; one cheap query each time.
    static constexpr std::chrono::milliseconds TRAY_CHECK_INTERVAL = std::chrono::seconds(2);

    ApplicationTray(TrayQuery isTrayAvailable, QAction* showSolver, QAction* showIndexManager, QAction* quit,
                    QObject* parent = nullptr);
    ~ApplicationTray() override;

    // Asks for the tray now and shows or hides the icon to match.
    void checkTray();
    // Nothing until a tray has been seen; hidden while there is none.
    QSystemTrayIcon* icon() const { return m_icon; }

private:
    void showIcon();
    void lastWindowClosed();

    TrayQuery m_isTrayAvailable;
    QAction* m_showSolver;
    QAction* m_quit;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
};
