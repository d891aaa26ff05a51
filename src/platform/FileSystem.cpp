#include "FileSystem.h"

#include "SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

bool failWith(int errorNumber, QString* reason)
{
    if (reason)
        *reason = FileSystem::reasonFor(errorNumber);
    errno = errorNumber;
    return false;
}

bool failWithErrno(QString* reason)
{
    return failWith(errno, reason);
}

// The folder's entries but "." and ".."; fails with the reason when the folder cannot be opened
// or read to its end (QDir would give an empty list instead, which reads as an empty folder).
bool listFolder(const QString& path, QStringList* names, QString* reason)
{
    DIR* folder = opendir(native(path).constData());
    if (!folder)
        return failWithErrno(reason);
    names->clear();
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names->append(QFile::decodeName(name));
    }
    const int error = errno;
    closedir(folder);
    return error == 0 || failWith(error, reason);
}

// Makes the entries of a folder, and the folder's own data, durable.
bool syncFolder(const QByteArray& path, QString* reason)
{
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWithErrno(reason);
    const int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error == 0 || failWith(error, reason);
}

bool copyFileContent(const QByteArray& from, const QByteArray& to, mode_t mode, QString* reason)
{
    const int source = open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return failWithErrno(reason);
    const int target = open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (target < 0) {
        const int error = errno;
        close(source);
        return failWith(error, reason);
    }
    int error = 0;
    for (;;) {
        const ssize_t sent = sendfile(target, source, nullptr, 1 << 30);
        if (sent == 0)
            break;
        if (sent < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    // The mode asked at creation is narrowed by the umask; the copy keeps the original's.
    if (error == 0 && fchmod(target, mode & 07777) != 0)
        error = errno;
    if (error == 0 && fsync(target) != 0)
        error = errno;
    close(source);
    if (close(target) != 0 && error == 0)
        error = errno;
    return error == 0 || failWith(error, reason);
}

// A folder of a copy, and the mode of the folder it copies.
struct FolderMode {
    QByteArray path;
    mode_t mode;
};

// Copies files, links and folders with their content; anything else is refused. The folders are
// made for us alone (0700) and keep that mode while the copy fills, so that a copy that fails can
// always be removed; `folderModes` gets each with its original's mode, after the folders in it.
bool copyTree(const QString& from, const QString& to, std::vector<FolderMode>* folderModes, QString* reason)
{
    const QByteArray source = native(from);
    const QByteArray target = native(to);
    struct stat info {};
    if (lstat(source.constData(), &info) != 0)
        return failWithErrno(reason);
    if (S_ISREG(info.st_mode))
        return copyFileContent(source, target, info.st_mode, reason);
    if (S_ISLNK(info.st_mode)) {
        QByteArray linkTarget(static_cast<qsizetype>(info.st_size) + 1, '\0');
        const ssize_t length = readlink(source.constData(), linkTarget.data(), linkTarget.size());
        if (length < 0 || length >= linkTarget.size())
            return failWith(length < 0 ? errno : ENAMETOOLONG, reason);
        linkTarget.truncate(length);
        return symlink(linkTarget.constData(), target.constData()) == 0 || failWithErrno(reason);
    }
    if (!S_ISDIR(info.st_mode))
        return failWith(ENOTSUP, reason);
    QStringList names;
    if (!listFolder(from, &names, reason))
        return false;
    if (mkdir(target.constData(), 0700) != 0)
        return failWithErrno(reason);
    for (const QString& name : names)
        if (!copyTree(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, folderModes, reason))
            return false;
    folderModes->push_back({target, info.st_mode & 07777});
    return true;
}

// Gives the folders of a whole copy their originals' modes, and puts each folder's entries and
// mode on disk.
bool giveFolderModes(const std::vector<FolderMode>& folderModes, QString* reason)
{
    for (const FolderMode& folder : folderModes) {
        const int fd = open(folder.path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return failWithErrno(reason);
        const int error = fchmod(fd, folder.mode) == 0 && fsync(fd) == 0 ? 0 : errno;
        close(fd);
        if (error != 0)
            return failWith(error, reason);
    }
    return true;
}

// An entry of a tree as a copy must repeat it: its path below the tree's top, its kind and, for
// files and links, its size.
using EntrySummary = std::tuple<QString, char, qint64>;

bool summarizeTree(const QString& path, const QString& relative, std::vector<EntrySummary>* entries,
                   QString* reason)
{
    struct stat info {};
    if (lstat(native(path).constData(), &info) != 0)
        return failWithErrno(reason);
    if (!S_ISDIR(info.st_mode)) {
        entries->emplace_back(relative, S_ISLNK(info.st_mode) ? 'l' : 'f', info.st_size);
        return true;
    }
    entries->emplace_back(relative, 'd', 0);
    QStringList names;
    if (!listFolder(path, &names, reason))
        return false;
    for (const QString& name : names)
        if (!summarizeTree(path + QLatin1Char('/') + name, relative + QLatin1Char('/') + name, entries, reason))
            return false;
    return true;
}

// True when `copy` holds the entries of `original` as they are now, each of the same kind and size:
// nothing went missing from the copy, and nothing came to the original while it was copied.
bool copyIsWhole(const QString& original, const QString& copy, QString* reason)
{
    std::vector<EntrySummary> originalEntries;
    std::vector<EntrySummary> copyEntries;
    if (!summarizeTree(original, {}, &originalEntries, reason) || !summarizeTree(copy, {}, &copyEntries, reason))
        return false;
    std::sort(originalEntries.begin(), originalEntries.end());
    std::sort(copyEntries.begin(), copyEntries.end());
    if (originalEntries == copyEntries)
        return true;
    if (reason)
        *reason = QStringLiteral("the copy does not hold what the original holds");
    errno = EIO;
    return false;
}

// Removes a file, a link, or a folder with its content. With `ours`, the tree is a copy of our own
// and each folder is first given write and search permission for us, so that modes copied from an
// original cannot keep it.
bool removeEntry(const QString& path, bool ours, QString* reason)
{
    const QByteArray name = native(path);
    struct stat info {};
    if (lstat(name.constData(), &info) != 0)
        return failWithErrno(reason);
    if (S_ISDIR(info.st_mode)) {
        const bool locked = (info.st_mode & S_IRWXU) != S_IRWXU;
        if (ours && locked && chmod(name.constData(), (info.st_mode & 07777) | S_IRWXU) != 0)
            return failWithErrno(reason);
        QStringList names;
        if (!listFolder(path, &names, reason))
            return false;
        for (const QString& entry : names)
            if (!removeEntry(path + QLatin1Char('/') + entry, ours, reason))
                return false;
        return rmdir(name.constData()) == 0 || failWithErrno(reason);
    }
    return unlink(name.constData()) == 0 || failWithErrno(reason);
}

// True when the copy's name gives the pid of a running process other than this one.
bool madeByAnotherRunningProcess(const QString& pidText)
{
    bool isNumber = false;
    const qlonglong pid = pidText.toLongLong(&isNumber);
    if (!isNumber || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == getpid())
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes what earlier, interrupted copies of the same entry left beside `to`. The copy of a process
// that still runs is left alone: the workspace's lock keeps a second instance from copying, so
// such a copy can only be another program's.
bool removeStagingCopies(const QString& to, QString* reason)
{
    const QFileInfo target(to);
    const QString prefix = QStringLiteral(".%1.copying-").arg(target.fileName());
    QStringList names;
    if (!listFolder(target.absolutePath(), &names, reason))
        return false;
    for (const QString& name : names)
        if (name.startsWith(prefix) && !madeByAnotherRunningProcess(name.mid(prefix.size()))
            && !removeEntry(target.absolutePath() + QLatin1Char('/') + name, true, reason))
            return false;
    return true;
}

// Copies `from` under a hidden name beside `to`, then renames the copy into place without
// replacing anything, so `to` never shows a half copy. Only a whole copy, which holds every entry of
// the original at its size, takes the place; its folders get their modes then. The copy and the
// folder that names it are on disk before this returns, so the original may go.
bool copyIntoPlace(const QString& from, const QString& to, QString* reason)
{
    const QFileInfo target(to);
    const QString staging =
        target.absolutePath() + QStringLiteral("/.%1.copying-%2").arg(target.fileName()).arg(getpid());
    if (!removeStagingCopies(to, reason))
        return false;
    std::vector<FolderMode> folderModes;
    if (!copyTree(from, staging, &folderModes, reason) || !copyIsWhole(from, staging, reason)
        || !giveFolderModes(folderModes, reason) || !FileSystem::renameWithoutReplacing(staging, to, reason)) {
        if (FileSystem::nameTaken(staging))
            removeEntry(staging, true, nullptr);
        return false;
    }
    // Until its new name is on disk the copy does not count; the original stays.
    if (!syncFolder(native(target.absolutePath()), reason)) {
        removeEntry(to, true, nullptr);
        return false;
    }
    return true;
}

} // namespace

namespace FileSystem {

bool exists(const QString& path)
{
    struct stat info {};
    return stat(native(path).constData(), &info) == 0;
}

bool nameTaken(const QString& path)
{
    struct stat info {};
    return lstat(native(path).constData(), &info) == 0;
}

bool makeFolder(const QString& path, QString* reason)
{
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString partial;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        partial += QLatin1Char('/') + parts[i];
        const QByteArray folder = native(partial);
        if (mkdir(folder.constData(), 0777) == 0)
            continue;
        const int error = errno;
        struct stat info {};
        const bool isFolder = stat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode);
        // Something else in a parent's place: the next mkdir gives the reason (ENOTDIR).
        const bool isParent = i + 1 < parts.size();
        if (error == EEXIST && (isFolder || isParent))
            continue;
        return failWith(error, reason);
    }
    return true;
}

bool renameWithoutReplacing(const QString& from, const QString& to, QString* reason)
{
    return renameat2(AT_FDCWD, native(from).constData(), AT_FDCWD, native(to).constData(), RENAME_NOREPLACE) == 0
           || failWithErrno(reason);
}

bool moveWithoutReplacing(const QString& from, const QString& to, QString* reason)
{
    if (reason)
        reason->clear();
    if (renameWithoutReplacing(from, to, nullptr))
        return true;
    if (errno != EXDEV)
        return failWithErrno(reason);
    if (!copyIntoPlace(from, to, reason))
        return false;
    // The copy has taken its place, so the move has happened; what is left of the original is
    // only worth a note.
    QString leftover;
    if (!removeTree(from, &leftover))
        SystemLog::write(QStringLiteral("Moved \"%1\" to \"%2\" but couldn't remove all of the original: %3")
                             .arg(from, to, leftover)
                             .toStdString());
    return true;
}

bool replace(const QString& from, const QString& to, QString* reason)
{
    return std::rename(native(from).constData(), native(to).constData()) == 0 || failWithErrno(reason);
}

bool giveDefaultMode(int fd, QString* reason)
{
    // Read, not set and restored with umask(), which would race with other threads making files.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly | QIODevice::Text))
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
            if (line.startsWith("Umask:")) {
                mask = static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
                break;
            }
    return fchmod(fd, 0666 & ~mask) == 0 || failWithErrno(reason);
}

bool removeTree(const QString& path, QString* reason)
{
    return removeEntry(path, false, reason);
}

QString reasonFor(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace FileSystem
