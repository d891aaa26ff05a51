#pragma once

#include <QString>

namespace Paths {

// The app's own folder of auxiliary executables: "solver-suite" beside the running executable,
// in the build tree as in the install. It holds the solver suite's programs and nothing else.
QString solverSuiteFolder();

// The path of the executable file `name` directly in `folder`, or an empty text when there is
// none. A name holding "/" never reaches outside the folder and finds nothing.
QString executableIn(const QString& folder, const QString& name);

// $XDG_DATA_HOME when it is set to an absolute path, else "$HOME/.local/share" (a relative value
// is invalid and ignored). Read afresh at each call.
QString dataHome();

// The private per-user temporary folder "<system temp>/noctiplex-<uid>/" (mode 0700), made
// when missing. Empty when it cannot be made or is not a folder owned by this user alone.
// The path ends with "/".
QString temporaryFolder();

} // namespace Paths
