#include "ApplicationTray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

ApplicationTray::ApplicationTray(bool available, QAction* showSolver, QAction* showIndexManager, QAction* quit,
                                 QObject* parent)
    : QObject(parent)
{
    QApplication::setQuitOnLastWindowClosed(!available);
    if (!available)
        return;
    m_menu = std::make_unique<QMenu>();
    m_menu->addAction(showSolver);
    m_menu->addAction(showIndexManager);
    m_menu->addSeparator();
    m_menu->addAction(quit);
    m_icon = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_icon->setToolTip(QApplication::applicationName());
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this, [showSolver](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showSolver->trigger();
    });
    m_icon->show();
}

ApplicationTray::~ApplicationTray()
{
    // Before its menu goes.
    delete m_icon;
}
