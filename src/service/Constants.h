#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>
#include <vector>

class QSettings;

// Shared, read-only constants. Each is made once, on first use, by a thread-safe one-time
// initialisation (function-local statics), and lives until the process ends.

// Folders, moves and deletions with the platform's error text.
class FileManager {
public:
    bool fileExists(const QString& path) const;
    // Makes the folder with any missing parents; succeeds when it exists already.
    bool createDirectory(const QString& path, QString* error) const;
    // Direct entries (full paths), hidden ones left out; nothing when the folder can't be listed.
    std::optional<QStringList> contentsOfDirectory(const QString& path) const;
    // Fails when something exists at `to` already.
    bool moveItem(const QString& from, const QString& to, QString* error) const;
    // Removes a file, or a folder with its content.
    bool removeItem(const QString& path, QString* error) const;
};

// Web pages and the Trash.
class Workspace {
public:
    void openURL(const QUrl& url) const;
    bool recycle(const QString& path) const;
};

// The settings store. Safe to use from any thread.
class Defaults {
public:
    bool boolForKey(const QString& key) const;
    void setBool(const QString& key, bool value) const;
    std::optional<QString> stringForKey(const QString& key) const;
    void setString(const QString& key, const QString& value) const;
    void removeKey(const QString& key) const;
};

// One entry of the index catalogue: a checkbox title and the index files it stands for.
struct IndexEntry {
    QString title;
    QStringList files; // ascending
};

const FileManager& FILE_MANAGER();
const Workspace& WORKSPACE();
const Defaults& DEFAULTS();

const QColor& GREEN();
const QColor& YELLOW();
const QColor& RED();

// "<XDG data home>/ZT4Q9MWR7K.ORVENNA/Noctiplex": index files, the solver configuration, the pipes.
const QString& FOLDER();
// "<XDG data home>/Noctiplex": read only by the start-up migration.
const QString& LEGACY_FOLDER();
// FOLDER + "/noctiplex-0.cfg".
const QString& CONFIG();

// The 33 entries of the index catalogue, in table order; 301 file names in all.
const std::vector<IndexEntry>& FILES();
// The files of the entry with exactly this title, or nothing.
const QStringList* findIndexEntry(const QString& title);
// True when anything exists at FOLDER/name; nothing else is tested.
bool isIndexPresent(const QString& name);

// Web addresses, fixed when building.
const QUrl& PRODUCT_PAGE_URL();
const QUrl& SOLVER_SUITE_URL();
const QUrl& SOLVER_SUITE_README_URL();
const QUrl& INDEX_SERVER_4100_URL();
const QUrl& INDEX_SERVER_4200_URL();
