#include "Trash.h"

#include "FileSystem.h"
#include "Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where moved files go and how their original paths are written down.
struct TrashFolder {
    QString path;
    // Empty for the home trash, whose info files hold absolute paths; else the mount point that
    // the paths of this trash are relative to.
    QString topdir;
};

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

bool statOf(const QString& path, struct stat& info)
{
    return lstat(native(path).constData(), &info) == 0;
}

bool failWith(int errorNumber, QString* reason)
{
    *reason = FileSystem::reasonFor(errorNumber);
    return false;
}

// Makes the folder (mode 0700) unless it exists; then it must be a folder of this user, not a link.
bool makePrivateFolder(const QString& path, QString* reason)
{
    if (mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST)
        return failWith(errno, reason);
    struct stat info {};
    if (!statOf(path, info))
        return failWith(errno, reason);
    if (!S_ISDIR(info.st_mode))
        return failWith(ENOTDIR, reason);
    if (info.st_uid != getuid())
        return failWith(EACCES, reason);
    return true;
}

bool makeTrashFolder(const QString& path, QString* reason)
{
    return makePrivateFolder(path, reason) && makePrivateFolder(path + QStringLiteral("/files"), reason)
           && makePrivateFolder(path + QStringLiteral("/info"), reason);
}

// The device of the nearest existing folder on the way to `path`.
dev_t deviceOf(QString path)
{
    struct stat info {};
    while (stat(native(path).constData(), &info) != 0 && path != QLatin1String("/"))
        path = QFileInfo(path).absolutePath();
    return info.st_dev;
}

// The mount point of the file system that holds `folder` (a canonical path).
QString mountPointOf(const QString& folder, dev_t device)
{
    QString top = folder;
    while (top != QLatin1String("/")) {
        const QString parent = QFileInfo(top).absolutePath();
        struct stat info {};
        if (stat(native(parent).constData(), &info) != 0 || info.st_dev != device)
            break;
        top = parent;
    }
    return top;
}

// "$topdir/.Trash/$uid" where an administrator has made "$topdir/.Trash" a sticky folder (not a
// link), else "$topdir/.Trash-$uid".
bool topdirTrash(const QString& topdir, TrashFolder* trash, QString* reason)
{
    const QString base = topdir == QLatin1String("/") ? QString() : topdir;
    const QString shared = base + QStringLiteral("/.Trash");
    struct stat info {};
    if (statOf(shared, info) && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
        const QString own = shared + QStringLiteral("/%1").arg(getuid());
        if (makeTrashFolder(own, reason)) {
            *trash = {own, topdir};
            return true;
        }
    }
    const QString own = base + QStringLiteral("/.Trash-%1").arg(getuid());
    if (!makeTrashFolder(own, reason))
        return false;
    *trash = {own, topdir};
    return true;
}

bool trashFor(const QString& canonicalFolder, dev_t device, TrashFolder* trash, QString* reason)
{
    const QString home = Paths::dataHome() + QStringLiteral("/Trash");
    if (deviceOf(home) != device)
        return topdirTrash(mountPointOf(canonicalFolder, device), trash, reason);
    if (!FileSystem::makeFolder(Paths::dataHome(), reason) || !makeTrashFolder(home, reason))
        return false;
    *trash = {home, QString()};
    return true;
}

// "name", then "name.2", "name.3", … with the number before the last suffix.
QString candidateName(const QFileInfo& file, int number)
{
    if (number == 1)
        return file.fileName();
    const QString suffix = file.suffix();
    if (suffix.isEmpty() || file.completeBaseName().isEmpty())
        return file.fileName() + QStringLiteral(".%1").arg(number);
    return file.completeBaseName() + QStringLiteral(".%1.").arg(number) + suffix;
}

QByteArray infoText(const QString& originalPath)
{
    return "[Trash Info]\nPath=" + QUrl::toPercentEncoding(originalPath, "/") + "\nDeletionDate="
           + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toLatin1() + "\n";
}

// Writes the whole text to a new file; fails when the file exists (EEXIST).
bool createExclusively(const QString& path, const QByteArray& text, QString* reason)
{
    const int fd = open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return failWith(errno, reason);
    const bool written = write(fd, text.constData(), text.size()) == text.size();
    const int error = written ? 0 : (errno ? errno : EIO);
    if (close(fd) != 0 || !written) {
        unlink(native(path).constData());
        return failWith(written ? errno : error, reason);
    }
    return true;
}

// Claims the first free name in the trash from `number` on by creating its info file (O_EXCL),
// so two moves never pick the same name; `number` becomes the one claimed. Gives the name, or an
// empty text with `reason` set.
QString reserveName(const TrashFolder& trash, const QFileInfo& file, const QByteArray& infoText, int& number,
                    QString* reason)
{
    for (;; ++number) {
        const QString name = candidateName(file, number);
        if (FileSystem::nameTaken(trash.path + QStringLiteral("/files/") + name))
            continue;
        const QString info = trash.path + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo");
        if (createExclusively(info, infoText, reason))
            return name;
        if (errno != EEXIST)
            return {};
    }
}

// Renames the file into the trash under a claimed name. Another program may put an entry at
// files/<name> after the claim; the rename never replaces it, and the next name is claimed.
bool renameIntoTrash(const TrashFolder& trash, const QString& original, const QString& recordedPath, QString* reason)
{
    const QFileInfo file(original);
    const QByteArray text = infoText(recordedPath);
    for (int number = 1;; ++number) {
        const QString name = reserveName(trash, file, text, number, reason);
        if (name.isEmpty())
            return false;
        if (FileSystem::renameWithoutReplacing(original, trash.path + QStringLiteral("/files/") + name, reason))
            return true;
        const int error = errno;
        unlink(native(trash.path + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")).constData());
        if (error != EEXIST)
            return false;
    }
}

} // namespace

namespace Trash {

bool moveToTrash(const QString& path, QString* error)
{
    const QFileInfo file(path);
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    const QString original = folder + QLatin1Char('/') + file.fileName();
    QString reason;
    struct stat info {};
    TrashFolder trash;
    if (folder.isEmpty() || !statOf(original, info)) {
        failWith(errno, &reason);
    } else if (trashFor(folder, info.st_dev, &trash, &reason)) {
        // The home trash records absolute paths, a trash at a mount point paths relative to it.
        const qsizetype topLength = trash.topdir.isEmpty() ? 0 : trash.topdir == QLatin1String("/") ? 1 : trash.topdir.size() + 1;
        if (renameIntoTrash(trash, original, original.mid(topLength), &reason))
            return true;
    }
    if (error)
        *error = QStringLiteral("Couldn't move \"%1\" to the Trash: %2").arg(path, reason);
    return false;
}

} // namespace Trash
