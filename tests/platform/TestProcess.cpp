#include "Process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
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

// An ignored signal stays ignored across exec: whatever the parent ignores, the child ignores none.
TEST(Process, ChildGetsEverySignalAtItsDefault)
{
    const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGTERM, SIGCHLD, SIGRTMIN};
    std::map<int, struct sigaction> previous;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : ignored)
        sigaction(signal, &ignore, &previous[signal]);
    Process process;
    const bool started = startShell(process, QStringLiteral("exec /bin/grep SigIgn /proc/self/status"));
    for (const auto& [signal, action] : previous)
        sigaction(signal, &action, nullptr);
    ASSERT_TRUE(started);
    const QByteArray line = readAll(process.outputFd()).trimmed();
    EXPECT_EQ(process.wait(), 0);
    ASSERT_TRUE(line.startsWith("SigIgn:")) << line.toStdString();
    bool parsed = false;
    quint64 ignoredInChild = line.mid(7).trimmed().toULongLong(&parsed, 16);
    ASSERT_TRUE(parsed);
    // The C library's own thread signals (between SIGSYS and SIGRTMIN) are its business.
    for (int signal = SIGSYS + 1; signal < SIGRTMIN; ++signal)
        ignoredInChild &= ~(quint64(1) << (signal - 1));
    EXPECT_EQ(ignoredInChild, 0u) << line.toStdString();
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
    Process neverStarted;
    neverStarted.terminate(); // nothing to signal
    Process process;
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

// An abort that comes between the runner's set-up and the spawn must not be lost.
TEST(Process, TerminateBeforeTheStartEndsTheChildOnceItExists)
{
    Process process;
    process.terminate();
    ASSERT_TRUE(startShell(process, QStringLiteral("exec /bin/sleep 5")));
    EXPECT_EQ(process.wait(), SIGTERM);
}

// A stopped program keeps SIGTERM pending; terminate() must end it all the same.
TEST(Process, TerminateEndsAStoppedChild)
{
    Process process;
    ASSERT_TRUE(startShell(process, QStringLiteral("echo $$; kill -STOP $$; echo resumed")));
    char buffer[32] = {};
    ASSERT_GT(read(process.outputFd(), buffer, sizeof buffer - 1), 0);
    const pid_t pid = static_cast<pid_t>(atoi(buffer));
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
    process.terminate();
    pollfd output{.fd = process.outputFd(), .events = POLLIN, .revents = 0};
    const bool ended = poll(&output, 1, 5000) == 1 && read(output.fd, buffer, sizeof buffer) == 0;
    if (!ended)
        kill(pid, SIGKILL); // so that wait() returns
    EXPECT_TRUE(ended);
    EXPECT_EQ(process.wait(), SIGTERM);
}

// The descriptors of a child, from /proc/self/fd: 0 is the parent's standard input, 1 and 2
// the output pipe, and nothing else, even what the parent left without close-on-exec.
TEST(Process, ChildHoldsOnlyItsStandardDescriptors)
{
    constexpr int LEAKY = 200;
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, LEAKY), LEAKY); // without close-on-exec
    ::close(file);
    Process process;
    // ls lists its own handle of the folder as well, which points at the folder itself.
    const bool started = startShell(process, QStringLiteral("exec /bin/ls -l /proc/self/fd"));
    ::close(LEAKY);
    ASSERT_TRUE(started);
    std::map<int, QString> held;
    for (const QByteArray& line : readAll(process.outputFd()).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        const qsizetype arrow = words.indexOf("->");
        if (arrow < 1 || arrow + 1 >= words.size() || words[arrow + 1].endsWith("/fd"))
            continue;
        held[words[arrow - 1].toInt()] = QString::fromUtf8(words[arrow + 1]);
    }
    EXPECT_EQ(process.wait(), 0);
    ASSERT_EQ(held.size(), 3u) << held.size();
    EXPECT_EQ(held[0], QFile::symLinkTarget(QStringLiteral("/proc/self/fd/0")));
    EXPECT_TRUE(held[1].startsWith(QStringLiteral("pipe:"))) << held[1].toStdString();
    EXPECT_EQ(held[2], held[1]);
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
