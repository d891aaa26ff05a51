/*
 * Keeps an application icon in the system tray for as long as the query says a tray exists. A
 * timer asks every TRAY_CHECK_INTERVAL, and the last window closing asks again. The icon's menu
 * entries forward to the actions handed in. When the tray goes while no window is shown, the
 * solver window is brought back. When the last window closes with no tray, quit is triggered.
 */
#include "ApplicationTray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace {

// Popups are left out, so an open menu does not count as a shown window.
bool isAnyWindowShown()
{
    for (const QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->isWindow() && widget->windowType() != Qt::Popup)
            return true;
    return false;
}

} // namespace

ApplicationTray::ApplicationTray(TrayQuery isTrayAvailable, QAction* showSolver, QAction* showIndexManager,
                                 QAction* quit, QObject* parent)
    : QObject(parent), m_isTrayAvailable(std::move(isTrayAvailable)), m_showSolver(showSolver), m_quit(quit),
      m_menu(std::make_unique<QMenu>())
{
    // Whether closing the last window quits is decided when it closes, by the tray there is then.
    QApplication::setQuitOnLastWindowClosed(false);
    // Quitting is left to lastWindowClosed, which decides by the tray present at that moment.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &ApplicationTray::lastWindowClosed);

    // Entries of their own: the window actions' shortcuts do nothing in the tray's menu.
    for (QAction* action : {showSolver, showIndexManager, quit}) {
        if (action == quit)
            m_menu->addSeparator();
        QAction* entry = m_menu->addAction(action->text());
        // Each new entry forwards its triggered signal to the action passed in, so the window's
        // handlers run unchanged.
        connect(entry, &QAction::triggered, action, &QAction::trigger);
    }

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &ApplicationTray::checkTray);
    timer->start(TRAY_CHECK_INTERVAL);
    // Checked once at construction, so an icon appears at once rather than after the first
    // two-second tick.
    checkTray();
}

ApplicationTray::~ApplicationTray()
{
    // Before its menu goes.
    delete m_icon;
}

void ApplicationTray::checkTray()
{
    if (m_isTrayAvailable()) {
        showIcon();
        return;
    }
    // Acts only when an icon was showing, that is, when the tray has just gone; a tray never seen
    // leaves nothing to hide.
    if (m_icon && m_icon->isVisible()) {
        m_icon->hide();
        if (!isAnyWindowShown())
            m_showSolver->trigger();
    }
}

void ApplicationTray::showIcon()
{
    if (!m_icon) {
        // Created lazily on the first tray seen and then kept; later checks only show or hide it.
        m_icon = new QSystemTrayIcon(QApplication::windowIcon(), this);
        m_icon->setToolTip(QApplication::applicationName());
        m_icon->setContextMenu(m_menu.get());
        connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                m_showSolver->trigger();
        });
    }
    if (!m_icon->isVisible())
        m_icon->show();
}

void ApplicationTray::lastWindowClosed()
{
    if (m_isTrayAvailable()) {
        showIcon();
        return;
    }
    if (m_icon)
        m_icon->hide();
    // Without a tray, no window would stay open and nothing would be left to reopen one, so the
    // application quits.
    m_quit->trigger();
}
