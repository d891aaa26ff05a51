#pragma once

#include <QString>

#include <sys/types.h>

// One process at a time holds the lock of a file: a record lock (fcntl) on the whole file, which
// the kernel lets go of when the process ends, however it ends, so the lock of a process that
// died is free for the next one. The file keeps the holder's pid as text, for people to read.
// Main thread only.
namespace InstanceLock {

struct Outcome {
    enum class State { Taken, HeldByAnother, Failed };
    State state = State::Failed;
    // HeldByAnother: the process that holds the lock.
    pid_t holder = 0;
    // Failed: the system's reason.
    QString reason;
};

// Takes the lock of the file at `path` for the rest of the process, making the file (mode 0600)
// and its folder when missing; never waits. Taking it again in the process that holds it succeeds
// at once. When another process holds it, nothing is written.
Outcome acquire(const QString& path);

} // namespace InstanceLock
