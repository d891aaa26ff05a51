/*
 * Carries out FileManager's operations through FileSystem and turns each failure's reason into a
 * message that names the path. A move that meets an existing name gets its own clash wording. It
 * is chosen by comparing the reason text with FileSystem's text for EEXIST.
 */
#include "FileManager.h"

#include "FileSystem.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace {

// Uses only the last path components: moving /a/b.fits to /c/d.fits gives "b.fits" couldn't be
// moved because an item named "d.fits" already exists.
QString clashText(const QString& from, const QString& to)
{
    return QStringLiteral("\"%1\" couldn't be moved because an item named \"%2\" already exists.")
        .arg(QFileInfo(from).fileName(), QFileInfo(to).fileName());
}

} // namespace

bool FileManager::fileExists(const QString& path) const
{
    return FileSystem::exists(path);
}

bool FileManager::createDirectory(const QString& path, QString* error) const
{
    QString reason;
    // On failure, makeFolder fills `reason`, which the message adds after the path.
    if (FileSystem::makeFolder(path, &reason))
        return true;
    if (error)
        *error = QStringLiteral("Couldn't create the folder \"%1\": %2").arg(path, reason);
    return false;
}

std::optional<QStringList> FileManager::contentsOfDirectory(const QString& path) const
{
    const QFileInfo info(path);
    if (!info.isDir() || !info.isReadable())
        return std::nullopt;
    QDir dir(path);
    if (!dir.isReadable())
        return std::nullopt;
    QStringList entries;
    // Entries of every kind except hidden ones, in no set order, each joined to the folder's path.
    const auto names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names)
        entries.append(dir.filePath(name));
    return entries;
}

bool FileManager::moveItem(const QString& from, const QString& to, QString* error) const
{
    // `reason` starts out as the clash text, so when a taken name skips the move it still reports
    // as a clash.
    const QString clash = FileSystem::reasonFor(EEXIST);
    QString reason = clash;
    // Looked at first too, so that a clash across file systems costs no copy.
    if (!FileSystem::nameTaken(to) && FileSystem::moveWithoutReplacing(from, to, &reason))
        return true;
    // A move that fails with the EEXIST reason also gets the clash wording. Any other reason is
    // quoted after the source path.
    if (error)
        *error = reason == clash ? clashText(from, to) : QStringLiteral("Couldn't move \"%1\": %2").arg(from, reason);
    return false;
}

bool FileManager::removeItem(const QString& path, QString* error) const
{
    QString reason;
    if (FileSystem::removeTree(path, &reason))
        return true;
    if (error)
        *error = QStringLiteral("Couldn't remove \"%1\": %2").arg(path, reason);
    return false;
}

const FileManager& FILE_MANAGER()
{
    static const FileManager manager;
    return manager;
}
