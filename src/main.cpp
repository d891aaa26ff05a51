#include "ApplicationMain.h"

#include <QApplication>

#include <csignal>

int main(int argc, char* argv[])
{
    // A reader that leaves a pipe or socket must not end the service. Children get SIGPIPE
    // back at its default when they are spawned.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    applicationMain(app);
}
