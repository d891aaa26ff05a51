/*
 * Implements the shared constants: the settings store, file operations, desktop actions, log
 * colours, data folders, the index catalogue and the web addresses. Each accessor keeps its object
 * in a function-local static, which is built on the first call and lasts until the process ends.
 * File operations turn system failures into messages through errnoText, which reads errno when it
 * is called. Each settings call opens its own QSettings on one native user store, under one mutex.
 */
#include "Constants.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

// Joined into FOLDER() as the path component between the data home and the program's folder.
const char* const APP_GROUP = "ZT4Q9MWR7K.ORVENNA";
// The organisation and application names that QSettings keys the user store by.
const char* const SETTINGS_ORGANISATION = "ORVENNA";
const char* const SETTINGS_APPLICATION = "Noctiplex";

// QSettings objects are not shared between threads; each call makes its own on one store,
// and the mutex keeps a write and a read from interleaving.
std::mutex settingsMutex;

// QSettings cannot be copied, so returning it by value relies on C++17's guaranteed elision of the
// returned temporary.
QSettings openSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
}

// Gives, for example, Couldn't move "/tmp/a": No such file or directory. errno is read here, so
// this must be called right after the failing call.
QString errnoText(const QString& what, const QString& path)
{
    return QStringLiteral("%1 \"%2\": %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

// The platform's generic writable data folder, such as ~/.local/share on Linux. It is empty when
// no such folder can be found.
QString dataHome()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// Builds 33 entries, highest number first. Series 4219–4208 and 4119–4107 are single files. Series
// 4207–4205 are split into 12 files each, and 4204–4200 into 48 files each.
std::vector<IndexEntry> makeCatalogue()
{
    std::vector<IndexEntry> entries;
    // A single-file entry's title is the same as its only file name, so findIndexEntry finds it
    // under that name.
    const auto single = [&](int number) {
        const QString name = QStringLiteral("index-%1.fits").arg(number);
        entries.push_back({name, {name}});
    };
    const auto multi = [&](int number, int count) {
        IndexEntry entry{QStringLiteral("index-%1-*.fits").arg(number), {}};
        for (int i = 0; i < count; ++i)
            entry.files.append(QStringLiteral("index-%1-%2.fits").arg(number).arg(i, 2, 10, QLatin1Char('0')));
        entries.push_back(std::move(entry));
    };
    for (int n = 4219; n >= 4208; --n)
        single(n);
    for (int n = 4207; n >= 4205; --n)
        multi(n, 12);
    for (int n = 4204; n >= 4200; --n)
        multi(n, 48);
    for (int n = 4119; n >= 4107; --n)
        single(n);
    return entries;
}

} // namespace

bool FileManager::fileExists(const QString& path) const
{
    // lstat looks at the entry itself without following links, so a link counts as present
    // whatever its target is. Any lstat failure reads as absent.
    struct stat info {};
    return lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool FileManager::createDirectory(const QString& path, QString* error) const
{
    // QDir::mkpath also answers true for a regular file in the folder's place.
    if (QDir().mkpath(path) && QFileInfo(path).isDir())
        return true;
    if (error)
        *error = QStringLiteral("Couldn't create the folder \"%1\"").arg(path);
    return false;
}

std::optional<QStringList> FileManager::contentsOfDirectory(const QString& path) const
{
    const QFileInfo info(path);
    // QFileInfo follows links, so a link to a readable folder passes both checks.
    if (!info.isDir() || !info.isReadable())
        return std::nullopt;
    QDir dir(path);
    if (!dir.isReadable())
        return std::nullopt;
    QStringList entries;
    // QDir::System adds sockets, devices and broken links. Without QDir::Hidden, dot-entries are
    // left out, and the order is whatever the file system gives.
    const auto names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names)
        entries.append(dir.filePath(name));
    return entries;
}

bool FileManager::moveItem(const QString& from, const QString& to, QString* error) const
{
    // Any entry already at `to`, even a dangling link, stops the move with a message that names
    // both items.
    if (fileExists(to)) {
        if (error)
            *error = QStringLiteral("\"%1\" couldn't be moved because an item named \"%2\" already exists.")
                         .arg(QFileInfo(from).fileName(), QFileInfo(to).fileName());
        return false;
    }
    // When std::rename fails, for instance across file systems, the message carries the errno
    // text.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    if (error)
        *error = errnoText(QStringLiteral("Couldn't move"), from);
    return false;
}

bool FileManager::removeItem(const QString& path, QString* error) const
{
    const QFileInfo info(path);
    // A real folder is removed with removeRecursively. A file, or a link even to a folder, goes
    // through std::remove, which deletes the link and not its target.
    const bool removed = info.isDir() && !info.isSymLink() ? QDir(path).removeRecursively()
                                                           : std::remove(QFile::encodeName(path).constData()) == 0;
    if (!removed && error)
        *error = errnoText(QStringLiteral("Couldn't remove"), path);
    return removed;
}

void Workspace::openURL(const QUrl& url) const
{
    // The result of openUrl is dropped, so a page that cannot be opened goes unreported.
    QDesktopServices::openUrl(url);
}

bool Workspace::recycle(const QString& path) const
{
    // False when the platform has no trash or the move fails, in which case the item stays where
    // it was.
    return QFile::moveToTrash(path);
}

bool Defaults::boolForKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    // An absent key reads as false.
    return openSettings().value(key, false).toBool();
}

void Defaults::setBool(const QString& key, bool value) const
{
    std::lock_guard lock(settingsMutex);
    openSettings().setValue(key, value);
}

std::optional<QString> Defaults::stringForKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    // An invalid QVariant means the key is absent. A value stored under another type is converted
    // by toString.
    const QVariant value = openSettings().value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void Defaults::setString(const QString& key, const QString& value) const
{
    std::lock_guard lock(settingsMutex);
    openSettings().setValue(key, value);
}

void Defaults::removeKey(const QString& key) const
{
    std::lock_guard lock(settingsMutex);
    // QSettings::remove also removes any keys grouped under `key`.
    openSettings().remove(key);
}

const FileManager& FILE_MANAGER()
{
    static const FileManager manager;
    return manager;
}

const Workspace& WORKSPACE()
{
    static const Workspace workspace;
    return workspace;
}

const Defaults& DEFAULTS()
{
    static const Defaults defaults;
    return defaults;
}

const QColor& GREEN()
{
    // Each channel is a fraction from 0.0 to 1.0, and an alpha of 1.0 is opaque.
    static const QColor color = QColor::fromRgbF(0.0f, 0.6f, 0.0f, 1.0f);
    return color;
}

const QColor& YELLOW()
{
    static const QColor color = QColor::fromRgbF(1.0f, 0.5f, 0.0f, 1.0f);
    return color;
}

const QColor& RED()
{
    static const QColor color = QColor::fromRgbF(0.8f, 0.0f, 0.0f, 1.0f);
    return color;
}

const QString& FOLDER()
{
    // Built as the data home, then APP_GROUP, then the program's folder. An empty data home leaves
    // a path that starts at the root.
    static const QString folder = dataHome() + QLatin1Char('/') + QLatin1String(APP_GROUP) + QStringLiteral("/Noctiplex");
    return folder;
}

const QString& LEGACY_FOLDER()
{
    // The older location sits directly under the data home, without the APP_GROUP level.
    static const QString folder = dataHome() + QStringLiteral("/Noctiplex");
    return folder;
}

const QString& CONFIG()
{
    static const QString config = FOLDER() + QStringLiteral("/noctiplex-0.cfg");
    return config;
}

const std::vector<IndexEntry>& FILES()
{
    static const std::vector<IndexEntry> catalogue = makeCatalogue();
    return catalogue;
}

// Searches linearly in catalogue order and returns the first title that matches. The pointer
// targets the static catalogue, so it stays valid until the process ends. Multi-file entries match
// only their pattern title, such as index-4207-*.fits.
const QStringList* findIndexEntry(const QString& title)
{
    for (const IndexEntry& entry : FILES())
        if (entry.title == title)
            return &entry.files;
    return nullptr;
}

bool isIndexPresent(const QString& name)
{
    // `name` is a bare file name joined under FOLDER(), and presence is the lstat test in
    // FileManager::fileExists.
    return FILE_MANAGER().fileExists(FOLDER() + QLatin1Char('/') + name);
}

// Defines a function NAME() that returns a static QUrl built from the macro NOCTIPLEX_NAME. That
// macro must expand to a string literal, because QStringLiteral accepts only literals.
#define NOCTIPLEX_URL_CONSTANT(NAME)                                                                                   \
    const QUrl& NAME()                                                                                                 \
    {                                                                                                                  \
        static const QUrl url(QStringLiteral(NOCTIPLEX_##NAME));                                                       \
        return url;                                                                                                    \
    }

// Each line defines one accessor; for example, INDEX_SERVER_4100_URL() reads
// NOCTIPLEX_INDEX_SERVER_4100_URL.
NOCTIPLEX_URL_CONSTANT(PRODUCT_PAGE_URL)
NOCTIPLEX_URL_CONSTANT(SOLVER_SUITE_URL)
NOCTIPLEX_URL_CONSTANT(SOLVER_SUITE_README_URL)
NOCTIPLEX_URL_CONSTANT(INDEX_SERVER_4100_URL)
NOCTIPLEX_URL_CONSTANT(INDEX_SERVER_4200_URL)
