#pragma once

#include "RowSink.h"

#include <cstdint>
#include <span>
#include <string>

// Reads the first image of a TIFF file as 8-bit grey, 16-bit grey, RGB8, RGBA8, RGB16 or RGBA16
// rows, from strips or tiles: palettes become RGB8, grey of 1, 2 or 4 bits is widened to 8 bits,
// min-is-white grey is inverted, and grey+alpha gives its grey.
class TiffReader {
public:
    // True when `head`, the file's first bytes, begins like a TIFF file.
    static bool canRead(std::span<const uint8_t> head);
    // Hands the rows to `sink` as they are decoded. False when the file is unreadable, corrupt,
    // damaged (a codec warns that it patched over lost data), refused by the sink, or when libtiff
    // would need one allocation above `budgetBytes`.
    static bool read(const std::string& path, uint64_t budgetBytes, RowSink& sink);
};
