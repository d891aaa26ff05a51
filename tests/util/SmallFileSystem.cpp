/*
 * Mounts a tmpfs of a given size on a fresh folder made by mkdtemp under the test root. The
 * destructor lazily unmounts it and removes the folder. The default 4 MiB gives the mount options
 * "size=4194304,mode=0755". Any failure stops the constructor and records strerror(errno) in
 * m_whyNot.
 */
#include "SmallFileSystem.h"

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

SmallFileSystem::SmallFileSystem(qint64 sizeBytes)
{
    if (geteuid() != 0) {
        m_whyNot = QStringLiteral("mounting a tmpfs needs root");
        return;
    }
    QByteArray pattern = QFile::encodeName(TestEnvironment::root() + QStringLiteral("/tmpfs-XXXXXX"));
    if (!mkdtemp(pattern.data())) {
        m_whyNot = QStringLiteral("no mount point: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // m_path is set only once the folder exists, so the destructor returns at once when mkdtemp
    // failed.
    m_path = QFile::decodeName(pattern);
    const QByteArray options = "size=" + QByteArray::number(sizeBytes) + ",mode=0755";
    if (mount("tmpfs", pattern.constData(), "tmpfs", 0, options.constData()) != 0) {
        m_whyNot = QStringLiteral("mount failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

SmallFileSystem::~SmallFileSystem()
{
    if (m_path.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(m_path);
    if (m_mounted)
        umount2(native.constData(), MNT_DETACH);
    rmdir(native.constData());
}
