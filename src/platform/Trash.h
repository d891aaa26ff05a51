#pragma once

#include <QString>

// Moves files to the Trash in the freedesktop.org layout that file managers share: into the home
// trash "$XDG_DATA_HOME/Trash" for a file on the same file system, and into "$topdir/.Trash/$uid"
// (when an administrator has made "$topdir/.Trash" with the sticky bit) or "$topdir/.Trash-$uid"
// for a file on another file system mounted at $topdir. Each moved file gets its
// "info/<name>.trashinfo" with its original path and the deletion time, so a file manager can
// restore it. The file is renamed, never copied; a trash that cannot be used is a failure.
namespace Trash {

// False when the file stays where it is; `error` then says which file and why.
bool moveToTrash(const QString& path, QString* error = nullptr);

} // namespace Trash
