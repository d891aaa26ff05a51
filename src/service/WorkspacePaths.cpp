/*
 * Builds each workspace path once, on first call, from Paths::dataHome(); CONFIG and
 * WORKSPACE_LOCK derive from FOLDER, so all follow the same data home.
 */
#include "WorkspacePaths.h"

#include "Paths.h"

namespace {

const char* const APP_GROUP = "ZT4Q9MWR7K.ORVENNA";

} // namespace

const QString& FOLDER()
{
    static const QString folder =
        Paths::dataHome() + QLatin1Char('/') + QLatin1String(APP_GROUP) + QStringLiteral("/Noctiplex");
    return folder;
}

const QString& LEGACY_FOLDER()
{
    static const QString folder = Paths::dataHome() + QStringLiteral("/Noctiplex");
    return folder;
}

const QString& CONFIG()
{
    static const QString config = FOLDER() + QStringLiteral("/noctiplex-0.cfg");
    return config;
}

const QString& WORKSPACE_LOCK()
{
    // Appended without a slash, so the lock is a sibling of the folder, not an entry in it.
    static const QString lock = FOLDER() + QStringLiteral(".lock");
    return lock;
}
