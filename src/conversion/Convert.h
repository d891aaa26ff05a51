#pragma once

#include <QString>

// Converts the image at `input` into a two-axis 16-bit FITS image at `output`.
// True on success.
bool Convert(const QString& input, const QString& output);
