#include "Process.h"

#include <QByteArray>
#include <QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const QString SHELL = QStringLiteral("/bin/sh");

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, int(n));
    return bytes;
}

// Starts `/bin/sh -c script` in `folder` with only TMP set.
bool startShell(Process& process, const QString& script, const QString& folder = QDir::rootPath())
{
    QString error;
    const bool started =
        process.start(SHELL, {QStringLiteral("-c"), script}, folder, {QStringLiteral("TMP=/t/")}, &error);
    EXPECT_TRUE(started) << error.toStdString();
    return started;
}

TEST(Process, OutputAndErrorShareOnePipe)
{
    Process process;
    // The shell adds PWD itself.
    ASSERT_TRUE(startShell(process, QStringLiteral("echo one; echo two >&2; pwd; /usr/bin/env | /usr/bin/sort; exit 3"),
                           QStringLiteral("/usr")));
    EXPECT_EQ(readAll(process.outputFd()), QByteArray("one\ntwo\n/usr\nPWD=/usr\nTMP=/t/\n"));
    EXPECT_EQ(process.wait(), 3);
}

TEST(Process, SignalNumberIsTheStatus)
{
    Process process;
    ASSERT_TRUE(startShell(process, QStringLiteral("kill -KILL $$")));
    EXPECT_EQ(process.wait(), SIGKILL);
}

// The parent ignores SIGPIPE (as the app does); the child must not inherit that.
TEST(Process, ChildGetsSigpipeAtItsDefault)
{
    Process process;
    ASSERT_TRUE(startShell(process, QStringLiteral("/bin/sleep 0.2; while :; do echo x; done")));
    process.closeOutput();
    EXPECT_EQ(process.wait(), SIGPIPE);
}

TEST(Process, ChildStartsWithAnEmptySignalMask)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    Process process;
    const bool started = startShell(process, QStringLiteral("kill -TERM $$; exit 3"));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(process.wait(), SIGTERM);
}

TEST(Process, TerminateReachesOnlyAnUnreapedChild)
{
    Process process;
    process.terminate(); // not started: nothing to signal
    ASSERT_TRUE(startShell(process, QStringLiteral("echo up; exec /bin/sleep 30")));
    char byte = 0;
    ASSERT_EQ(read(process.outputFd(), &byte, 1), 1);
    process.terminate();
    EXPECT_EQ(process.wait(), SIGTERM);
    process.terminate(); // reaped: never sent to a pid that may now be another process's
}

// The output ends only when every holder of the pipe has gone, so terminating the child alone
// would leave the reader waiting for the program it started.
TEST(Process, TerminateAlsoEndsTheProgramsTheChildStarted)
{
    Process process;
    ASSERT_TRUE(startShell(process, QStringLiteral("/bin/sleep 30 & echo up; wait")));
    char byte = 0;
    ASSERT_EQ(read(process.outputFd(), &byte, 1), 1);
    process.terminate();
    // The sleep would hold the pipe for 30 s; the end of output must come long before that.
    pollfd output{.fd = process.outputFd(), .events = POLLIN, .revents = 0};
    bool ended = false;
    for (char buffer[64]; !ended && poll(&output, 1, 10000) == 1;)
        ended = read(output.fd, buffer, sizeof buffer) <= 0;
    EXPECT_TRUE(ended);
    EXPECT_EQ(process.wait(), SIGTERM);
}

TEST(Process, StartFailureIsReported)
{
    Process process;
    QString error;
    EXPECT_FALSE(process.start(QStringLiteral("/nonexistent/program"), {}, QDir::rootPath(), {}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(process.outputFd(), -1);
    EXPECT_FALSE(process.start(SHELL, {}, QStringLiteral("/nonexistent/folder"), {}, &error));
}

TEST(Process, DestructorReapsAChildNobodyWaitedFor)
{
    pid_t pid = -1;
    {
        Process process;
        ASSERT_TRUE(startShell(process, QStringLiteral("echo $$; exit 0")));
        char buffer[32] = {};
        ASSERT_GT(read(process.outputFd(), buffer, sizeof buffer - 1), 0);
        pid = static_cast<pid_t>(atoi(buffer));
    }
    // Reaped: no zombie of ours is left under that pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

} // namespace
