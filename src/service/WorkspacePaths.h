#pragma once

#include <QString>

// "<data home>/ZT4Q9MWR7K.ORVENNA/Noctiplex": index files, the solver configuration, the pipes.
// The data home is $XDG_DATA_HOME when absolute, else ~/.local/share.
const QString& FOLDER();
// "<data home>/Noctiplex": read only by the start-up migration.
const QString& LEGACY_FOLDER();
// FOLDER + "/noctiplex-0.cfg".
const QString& CONFIG();
// FOLDER + ".lock", beside the workspace folder: held by the one instance that uses the workspace.
const QString& WORKSPACE_LOCK();
