/*
 * Supplies test paths: HOME as the scratch root, plus two folders fixed at build time.
 * processEventsUntil polls `done`, runs the Qt event loop for up to 20 ms and sleeps 2 ms between
 * checks. It returns false once `timeout` has passed without success.
 */
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>

namespace TestEnvironment {

QString root()
{
    return QString::fromLocal8Bit(std::getenv("HOME"));
}

QString binaryDir()
{
    return QStringLiteral(NOCTIPLEX_BINARY_DIR);
}

QString fixturesDir()
{
    return QStringLiteral(NOCTIPLEX_FIXTURES_DIR);
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace TestEnvironment
