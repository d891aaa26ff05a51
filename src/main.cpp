#include "AppDelegate.h"
#include "MainInterface.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <csignal>

int main(int argc, char* argv[])
{
    // A reader that leaves a pipe or socket must not end the service. Children get SIGPIPE
    // back at its default when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Noctiplex"));
    QApplication::setApplicationVersion(QStringLiteral(NOCTIPLEX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("noctiplex"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/noctiplex.svg")));

    MainInterface interface;
    AppDelegate* delegate = interface.appDelegate();
    delegate->applicationWillFinishLaunching();
    QTimer::singleShot(0, delegate, &AppDelegate::applicationDidFinishLaunching);
    QObject::connect(&app, &QApplication::aboutToQuit, delegate, &AppDelegate::applicationWillTerminate);
    app.exec();
    return 0;
}
