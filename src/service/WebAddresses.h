#pragma once

#include <QUrl>

// Web addresses, fixed when building (the cache variables of the top CMakeLists.txt).
const QUrl& PRODUCT_PAGE_URL();
const QUrl& SOLVER_SUITE_URL();
const QUrl& SOLVER_SUITE_README_URL();
const QUrl& INDEX_SERVER_4100_URL();
const QUrl& INDEX_SERVER_4200_URL();
