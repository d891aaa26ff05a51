/*
 * Takes a process-wide lock on a file, once per process, and reports who holds it when it is taken
 * elsewhere. The descriptor that won the lock is kept in a static for the whole run. A failed try
 * asks the kernel for the conflicting lock and returns its holder's pid. If that lock has gone,
 * the try is repeated. The winner then writes its own pid into the file.
 */
#include "InstanceLock.h"

#include "FileSystem.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace InstanceLock {

namespace {

Outcome outcome(Outcome::State state, pid_t holder = 0, const QString& reason = {})
{
    Outcome result;
    result.state = state;
    result.holder = holder;
    result.reason = reason;
    return result;
}

Outcome failed(const QString& reason)
{
    return outcome(Outcome::State::Failed, 0, reason);
}

// l_start 0 with l_len 0 covers the file from its start to any end, however it later grows.
struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

} // namespace

Outcome acquire(const QString& path)
{
    // Never closed: closing any descriptor of the file would let go of the process's lock.
    static int held = -1;
    // A second call only reports Taken; opening and closing another descriptor here would drop the
    // lock already held.
    if (held >= 0)
        return outcome(Outcome::State::Taken);

    QString reason;
    if (!FileSystem::makeFolder(QFileInfo(path).absolutePath(), &reason))
        return failed(reason);
    const int fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(FileSystem::reasonFor(errno));
    for (;;) {
        struct flock lock = wholeFile(F_WRLCK);
        // F_SETLK never blocks: a conflicting lock fails at once instead of waiting.
        if (fcntl(fd, F_SETLK, &lock) == 0)
            break;
        const int error = errno;
        // EAGAIN and EACCES both mean a conflicting lock; any other error ends the attempt.
        if (error != EAGAIN && error != EACCES) {
            close(fd);
            return failed(FileSystem::reasonFor(error));
        }
        struct flock holder = wholeFile(F_WRLCK);
        if (fcntl(fd, F_GETLK, &holder) != 0) {
            const int getError = errno;
            close(fd);
            return failed(FileSystem::reasonFor(getError));
        }
        // F_GETLK sets l_type to F_UNLCK when no conflicting lock is left, and otherwise fills
        // l_pid with the holder.
        if (holder.l_type != F_UNLCK) {
            close(fd);
            return outcome(Outcome::State::HeldByAnother, holder.l_pid);
        }
        // The holder ended between the two calls: try again.
    }
    held = fd;
    // Only for people to read; the lock holds whether or not this is written.
    const QByteArray pid = QByteArray::number(getpid()) + '\n';
    // Truncated first so that a shorter pid leaves no tail: "9\n" written over "12345\n" alone
    // would read "9\n345\n".
    [[maybe_unused]] const bool written =
        ftruncate(fd, 0) == 0 && pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) == pid.size();
    return outcome(Outcome::State::Taken);
}

} // namespace InstanceLock
