#pragma once

// The constants the whole program shares, each made once on first use by a thread-safe one-time
// initialisation (function-local statics) and kept until the process ends. Each lives in its own
// header; this one gathers them.
#include "Defaults.h"       // DEFAULTS: the settings store
#include "FileManager.h"    // FILE_MANAGER: folders, moves, deletions
#include "IndexCatalogue.h" // FILES, findIndexEntry, isIndexPresent
#include "LogColours.h"     // GREEN, YELLOW, RED
#include "WebAddresses.h"   // PRODUCT_PAGE_URL, SOLVER_SUITE_URL, SOLVER_SUITE_README_URL, INDEX_SERVER_*_URL
#include "Workspace.h"      // WORKSPACE: web pages and the Trash
#include "WorkspacePaths.h" // FOLDER, LEGACY_FOLDER, CONFIG
