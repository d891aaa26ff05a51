#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A FITS file read back with CFITSIO: its primary header cards and pixels as stored.
struct FitsImage {
    int hduCount = 0;
    // Card names in header order, and each card's value text.
    std::vector<std::pair<std::string, std::string>> cards;
    long width = 0;
    long height = 0;
    std::vector<int16_t> pixels;
};

std::optional<FitsImage> readFits(const QString& path);
