/*
 * Finds the app's folders from the running executable's location, the environment and the system
 * temporary folder. The private temporary folder is checked for ownership and mode before its path
 * is given out.
 */
#include "Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel's /proc/self/exe link names the running executable itself, so the folder does not
// depend on the working folder or argv.
QString executableFolder()
{
    // Not QCoreApplication::applicationDirPath(): this works before and without an application object.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

} // namespace

namespace Paths {

QString solverSuiteFolder()
{
    return executableFolder() + QStringLiteral("/solver-suite");
}

QString executableIn(const QString& folder, const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return {};
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // QFileInfo follows symlinks, so a link to an executable regular file counts.
    return info.isFile() && info.isExecutable() ? path : QString();
}

QString dataHome()
{
    const QString configured = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    return QDir::homePath() + QStringLiteral("/.local/share");
}

QString temporaryFolder()
{
    const QString path = QDir::tempPath() + QStringLiteral("/noctiplex-%1/").arg(getuid());
    const QByteArray native = QFile::encodeName(path);
    // The mode 0700 is further narrowed by the umask. An existing entry is accepted here and
    // checked just below.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat info {};
    // lstat: a symlink planted by someone else is refused, not followed.
    if (lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()
        || (info.st_mode & 077) != 0)
        return {};
    return path;
}

} // namespace Paths
