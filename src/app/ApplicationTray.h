#pragma once

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The application's icon in the desktop's system tray, where the desktop has one: its menu
// offers the solver window, the index manager and Quit, and a click on it shows the solver
// window. With a tray, closing the windows leaves the service running; without one, closing the
// last window quits, so that no invisible process keeps the service's port and pipes.
class ApplicationTray : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ApplicationTray)

public:
    // `available`: whether the desktop offers a tray (QSystemTrayIcon::isSystemTrayAvailable()).
    ApplicationTray(bool available, QAction* showSolver, QAction* showIndexManager, QAction* quit,
                    QObject* parent = nullptr);
    ~ApplicationTray() override;

    // Nothing without a tray.
    QSystemTrayIcon* icon() const { return m_icon; }

private:
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
};
