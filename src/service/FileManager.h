#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Folders, moves and deletions, each failure described with the system's reason.
class FileManager {
public:
    // True when something exists at the path; a link counts by its target, so a dangling link
    // is absent.
    bool fileExists(const QString& path) const;
    // Makes the folder with any missing parents; succeeds when it exists already.
    bool createDirectory(const QString& path, QString* error) const;
    // Direct entries (full paths), hidden ones left out; nothing when the folder can't be listed.
    std::optional<QStringList> contentsOfDirectory(const QString& path) const;
    // Fails when any entry, even a dangling link, has the name `to` already; the check and the
    // move are one step. Also moves across file systems.
    bool moveItem(const QString& from, const QString& to, QString* error) const;
    // Removes a file, a link, or a folder with its content.
    bool removeItem(const QString& path, QString* error) const;
};

const FileManager& FILE_MANAGER();
