#pragma once

#include <QString>

// Bytes in the regular files that process `pid` holds open in `folder` (a path ending in "/"),
// whether they have a name there or none yet: what an upload has written so far.
qint64 openFileBytes(qint64 pid, const QString& folder);
