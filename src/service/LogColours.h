#pragma once

#include <QColor>

// The log's colours: success, progress, failure.
const QColor& GREEN();
const QColor& YELLOW();
const QColor& RED();
