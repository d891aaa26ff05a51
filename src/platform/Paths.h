#pragma once

#include <QString>

namespace Paths {

// The path of a program beside the running executable, or an empty text when there is no
// executable file of that name there.
QString auxiliaryExecutable(const QString& name);

// $XDG_DATA_HOME when it is set to an absolute path, else "$HOME/.local/share" (a relative value
// is invalid and ignored). Read afresh at each call.
QString dataHome();

// The private per-user temporary folder "<system temp>/noctiplex-<uid>/" (mode 0700), made
// when missing. Empty when it cannot be made or is not a folder owned by this user alone.
// The path ends with "/".
QString temporaryFolder();

} // namespace Paths
