/*
 * Creates and loop-mounts a small ext4 image under the test root and freezes or thaws it with the
 * FIFREEZE and FITHAW ioctls. The constructor stops at the first failing step and records the
 * reason in m_whyNot. freeze() starts a detached shell watchdog before it freezes, and thaw()
 * thaws before it kills that watchdog. A nonzero m_watchdog therefore marks the frozen state. The
 * destructor thaws, lazily unmounts, and removes the mount folder and the image.
 */
#include "FreezableFileSystem.h"

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Runs a program to completion within 120 seconds. Merged channels put both stdout and stderr into
// the failure text stored in *whyNot.
bool run(const QString& program, const QStringList& arguments, QString* whyNot)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *whyNot = QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

// FIFREEZE and FITHAW act on the file system of any descriptor opened in it.
bool freezeIoctl(const QString& path, unsigned long request)
{
    // O_DIRECTORY makes the call fail unless `path` is a directory; the result is false if either
    // the open or the ioctl fails.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::ioctl(fd, request, 0) == 0;
    ::close(fd);
    return done;
}

} // namespace

FreezableFileSystem::FreezableFileSystem(qint64 sizeBytes)
{
    if (geteuid() != 0) {
        m_whyNot = QStringLiteral("mounting a file system needs root");
        return;
    }
    // The process ID keeps the image and the mount folder apart when several test processes run at
    // once.
    const QString base = TestEnvironment::root() + QStringLiteral("/ext4-") + QString::number(getpid());
    m_image = base + QStringLiteral(".img");
    m_path = base;
    QFile image(m_image);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(sizeBytes)) {
        m_whyNot = QStringLiteral("no image file: %1").arg(image.errorString());
        return;
    }
    image.close();
    if (!QDir().mkpath(m_path)) {
        m_whyNot = QStringLiteral("no mount point");
        return;
    }
    // The -F flag lets mkfs.ext4 format a plain file without asking; the first failing command's
    // output becomes m_whyNot.
    if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), m_image}, &m_whyNot)
        || !run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), m_image, m_path}, &m_whyNot))
        return;
    m_mounted = true;
}

FreezableFileSystem::~FreezableFileSystem()
{
    thaw();
    if (m_mounted)
        umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    if (!m_path.isEmpty())
        rmdir(QFile::encodeName(m_path).constData());
    if (!m_image.isEmpty())
        QFile::remove(m_image);
}

bool FreezableFileSystem::freeze(int ceilingSeconds)
{
    // Returns false when nothing is mounted, or when a watchdog is already running because a
    // freeze is in effect.
    if (!m_mounted || m_watchdog)
        return false;
    // Started first, so nothing is ever frozen without it.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("trap 'kill $s; exit' TERM; sleep %1 & s=$!; wait $s; "
                                                                "exec fsfreeze -u \"$0\"")
                                                     .arg(ceilingSeconds), m_path},
                                 {}, &m_watchdog))
        return false;
    // If the freeze ioctl fails, the watchdog is stopped and its PID cleared, so a later freeze()
    // can try again.
    if (freezeIoctl(m_path, FIFREEZE))
        return true;
    ::kill(static_cast<pid_t>(m_watchdog), SIGTERM);
    m_watchdog = 0;
    return false;
}

void FreezableFileSystem::thaw()
{
    // Acts only after a successful freeze; otherwise there is no watchdog and nothing to thaw.
    if (!m_watchdog)
        return;
    // The thaw comes before the kill, so the watchdog stays as a backstop until the thaw has been
    // issued; the ioctl's result is not checked.
    freezeIoctl(m_path, FITHAW);
    ::kill(static_cast<pid_t>(m_watchdog), SIGTERM);
    m_watchdog = 0;
}
