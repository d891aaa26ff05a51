#pragma once

#include <QString>

namespace Trash {
// Moves the file or folder at `path` to the user's Trash; false when it could not.
bool moveToTrash(const QString& path);
}
