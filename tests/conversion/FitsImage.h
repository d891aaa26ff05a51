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

// The primary image's values as unsigned 16-bit numbers, as a file with BZERO 32768 holds them
// (0 to 65535); empty when the file cannot be read.
std::vector<uint16_t> readUnsignedPixels(const QString& path, long* width, long* height);
