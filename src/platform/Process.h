#pragma once

#include <QString>
#include <QStringList>

#include <mutex>
#include <sys/types.h>

// One child process, started with posix_spawn. Its standard output and standard error share
// one pipe, whose reading end this object owns; its standard input is the parent's own, and it
// holds no other descriptor of the parent. The child starts with every signal at its default
// action and an empty signal mask, whatever the parent ignores or blocks, and leads a process
// group of its own.
//
// start() and wait() belong to one thread; terminate() may be called from any thread at any
// time, also before start() and after wait(): it signals only a child that has not been reaped,
// so it never reaches a process that merely reuses the pid.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Closes the output and waits for a child that nobody waited for, so none is left a zombie.
    ~Process();

    // Starts `program` (a full path) with the arguments, in `workingDirectory`, with exactly the
    // given "NAME=value" environment. False, with the reason in `error`, when nothing started.
    bool start(const QString& program, const QStringList& arguments, const QString& workingDirectory,
               const QStringList& environment, QString* error);

    // The pipe's reading end, -1 before start() and after closeOutput(). End of input comes once
    // the child and every process that inherited the pipe have closed it.
    int outputFd() const { return m_output; }
    void closeOutput();

    // Blocks until the child has exited and reaps it. The exit code, or the number of the signal
    // that ended it. Call once, after a successful start().
    int wait();

    // Sends SIGTERM, then SIGCONT so that a stopped program can act on it, to the process group
    // of a child that has not been reaped (the child and the programs it started). Called before
    // start(), it reaches the child as soon as start() has made it; after wait() it does nothing.
    void terminate();
    // True once terminate() has been called.
    bool terminateRequested() const;

private:
    void signalGroupLocked();

    int m_output = -1;
    mutable std::mutex m_pidLock;
    pid_t m_pid = -1; // -1 before the start and once the child is reaped
    bool m_terminateRequested = false;
};
