#include "ApplicationMain.h"

#include "AppDelegate.h"
#include "ApplicationTray.h"
#include "MainInterface.h"
#include "SingleInstance.h"
#include "SolverDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

void applicationMain(QApplication& app, const std::optional<QString>& toolFolder)
{
    QApplication::setApplicationName(QStringLiteral("Noctiplex"));
    QApplication::setApplicationVersion(QStringLiteral(NOCTIPLEX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("noctiplex"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/noctiplex.svg")));
    // Before the interface exists, so that a second start shows no window and no tray icon.
    becomeTheOnlyInstance();

    // Never destroyed: a job's worker and the pipe listener use the controllers until the
    // process is gone.
    auto* interface = new MainInterface(ApplicationTray::TrayQuery(&QSystemTrayIcon::isSystemTrayAvailable));
    AppDelegate* delegate = interface->appDelegate();
    if (toolFolder)
        interface->solver()->setToolFolder(*toolFolder);
    delegate->applicationWillFinishLaunching();
    QTimer::singleShot(0, delegate, &AppDelegate::applicationDidFinishLaunching);
    QObject::connect(&app, &QApplication::aboutToQuit, delegate, &AppDelegate::applicationWillTerminate);
    const int status = app.exec();

    // The process ends here with everything as it is. Running no destructor, neither of the
    // interface nor of a static object, leaves a worker still inside a job nothing freed to
    // touch; a program that the job runs is not stopped. Settings are written as they are set.
    std::fflush(nullptr);
    std::quick_exit(status);
}
