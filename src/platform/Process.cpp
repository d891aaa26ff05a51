#include "Process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The exit code of a child that exited, or the number of the signal that ended it.
int parseExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return -1;
}

// Owns the byte copies that a NULL-ended char* array points into.
struct CStringArray {
    explicit CStringArray(const QStringList& texts)
    {
        for (const QString& text : texts)
            bytes.push_back(QFile::encodeName(text));
        for (QByteArray& item : bytes)
            pointers.push_back(item.data());
        pointers.push_back(nullptr);
    }
    std::vector<QByteArray> bytes;
    std::vector<char*> pointers;
};

// Owns the spawn attributes and file actions and frees them on every path. `result` is 0 when
// both were made, else the error of the first that was not.
struct SpawnSetup {
    SpawnSetup()
    {
        result = posix_spawn_file_actions_init(&actions);
        actionsMade = result == 0;
        if (actionsMade)
            result = posix_spawnattr_init(&attributes);
        attributesMade = actionsMade && result == 0;
    }
    ~SpawnSetup()
    {
        if (actionsMade)
            posix_spawn_file_actions_destroy(&actions);
        if (attributesMade)
            posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsMade = false;
    bool attributesMade = false;
    int result = 0;
};

QString errorText(const char* what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

Process::~Process()
{
    closeOutput();
    std::lock_guard lock(m_pidLock);
    if (m_pid > 0) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

bool Process::start(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                    const QStringList& environment, QString* error)
{
    // Both ends close on exec in this process's other children; the child's copies on fds 1
    // and 2 are made by dup2, which clears the flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = errorText("pipe", errno);
        return false;
    }
    const int readEnd = fds[0], writeEnd = fds[1];

    SpawnSetup setup;
    const char* failedStep = "posix_spawn set-up";
    int result = setup.result;
    const QByteArray folder = QFile::encodeName(workingDirectory);
    if (!result)
        result = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, STDOUT_FILENO);
    if (!result)
        result = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, STDERR_FILENO);
    // Whatever else the app holds without close-on-exec (sockets, files of libraries) stays
    // out of the child; this also closes the pipe's own ends there.
    if (!result)
        result = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (!result)
        result = posix_spawn_file_actions_addchdir_np(&setup.actions, folder.constData());

    // An ignored signal stays ignored across exec (the app ignores SIGPIPE, and a library may
    // ignore others), so every one is set back to its default; a blocked one stays blocked, and
    // worker threads may block some.
    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigemptyset(&mask);
    if (!result)
        result = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (!result)
        result = posix_spawnattr_setsigmask(&setup.attributes, &mask);
    // A group of its own, so that terminate() also reaches the programs the child starts:
    // solve-field runs astrometry-engine, which would otherwise go on, holding the output open.
    if (!result)
        result = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (!result)
        result = posix_spawnattr_setflags(&setup.attributes,
                                          POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const QByteArray path = QFile::encodeName(program);
    CStringArray argv(QStringList{program} + arguments);
    CStringArray envp(environment);
    if (!result) {
        failedStep = "posix_spawn";
        // Held across the spawn so that terminate() sees either no child or its pid.
        std::lock_guard lock(m_pidLock);
        pid_t pid = -1;
        result = posix_spawn(&pid, path.constData(), &setup.actions, &setup.attributes, argv.pointers.data(),
                             envp.pointers.data());
        if (!result) {
            m_pid = pid;
            // The group exists: posix_spawn returns once the child has been made and exec'd.
            if (m_terminateRequested)
                signalGroupLocked();
        }
    }
    close(writeEnd);
    if (result) {
        close(readEnd);
        *error = errorText(failedStep, result);
        return false;
    }
    m_output = readEnd;
    return true;
}

void Process::closeOutput()
{
    if (m_output >= 0)
        close(m_output);
    m_output = -1;
}

int Process::wait()
{
    pid_t pid = -1;
    {
        std::lock_guard lock(m_pidLock);
        pid = m_pid;
    }
    if (pid <= 0)
        return -1;
    // Wait without reaping, so that the pid cannot be reused while terminate() may still use it;
    // the zombie is reaped under the lock.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(m_pidLock);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return reaped == pid ? parseExitStatus(status) : -1;
}

void Process::terminate()
{
    std::lock_guard lock(m_pidLock);
    m_terminateRequested = true;
    if (m_pid > 0)
        signalGroupLocked();
}

bool Process::terminateRequested() const
{
    std::lock_guard lock(m_pidLock);
    return m_terminateRequested;
}

void Process::signalGroupLocked()
{
    // While the child is unreaped its pid is still the id of its group, so the group is ours.
    // A stopped program keeps SIGTERM pending until it is continued.
    kill(-m_pid, SIGTERM);
    kill(-m_pid, SIGCONT);
}
