#pragma once

#include <QString>

#include <optional>

// Whether a downloaded file is a whole FITS file.
namespace FitsCheck {

// Reads every HDU's header with CFITSIO and gives nothing when the file ends exactly where the
// last HDU's data end; else what is wrong (no FITS file, a damaged header, data cut short,
// bytes beyond the last HDU). A file cut at an HDU boundary cannot be told from a whole one.
std::optional<QString> whyNotWhole(const QString& path);

} // namespace FitsCheck
