#pragma once

#include <QString>

// File operations on paths, each failure with the system's reason (strerror) in `reason` and its
// error number left in errno.
namespace FileSystem {

// True when something exists at the path; a symbolic link counts by its target, so a dangling
// one does not.
bool exists(const QString& path);
// True when an entry of that name exists, whatever it is: a dangling link takes a name too.
bool nameTaken(const QString& path);

// Makes the folder with any missing parents; succeeds when a folder exists there already.
bool makeFolder(const QString& path, QString* reason);

// Renames `from` to `to` on one file system, never replacing an entry there (EEXIST).
bool renameWithoutReplacing(const QString& from, const QString& to, QString* reason);
// Moves a file or folder to `to`, never replacing an entry there (the reason is then
// strerror(EEXIST)). Across file systems it copies (files, folders, links, with their modes)
// under a hidden name beside `to`, removing first what an interrupted copy of the same entry
// left there (but not the copy of a process that still runs). Only when the copy holds every
// entry of `from`, each of its kind and size, are its folders given their modes; it syncs the
// copy, renames it into place and syncs `to`'s folder, and only then removes `from`. A folder
// that cannot be listed, or a copy that is not whole, fails the move with its reason, leaving
// `from` as it was and no copy. Once the copy is in place the move has succeeded, and a part of
// `from` that cannot be removed is only named in the system log.
bool moveWithoutReplacing(const QString& from, const QString& to, QString* reason);
// Renames `from` to `to` on one file system, replacing what `to` names.
bool replace(const QString& from, const QString& to, QString* reason);
// Gives an open file the mode a newly created file gets (0666 less the process's umask), for a
// file made private first (a temporary file) that is to become an ordinary one.
bool giveDefaultMode(int fd, QString* reason);
// Removes a file, a link (not its target), or a folder with its content; stops at the first
// entry that cannot be removed or folder that cannot be listed, with its reason.
bool removeTree(const QString& path, QString* reason);

// strerror of the error number, in the locale's encoding.
QString reasonFor(int errorNumber);

} // namespace FileSystem
