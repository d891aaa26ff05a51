#pragma once

#include "RowSink.h"

#include <cstdint>
#include <span>
#include <string>

// Reads the first image of a PNG file as 8-bit grey, 16-bit grey, RGB8, RGBA8, RGB16 or RGBA16
// rows: palettes become RGB8, grey below 8 bits is widened to 8, and grey+alpha gives its grey.
class PngReader {
public:
    // True when `head`, the file's first bytes, begins like a PNG file.
    static bool canRead(std::span<const uint8_t> head);
    // Hands the pixels to `sink` as they are decoded (an interlaced file pass by pass). False when
    // the file is unreadable or corrupt, or refused by the sink.
    static bool read(const std::string& path, RowSink& sink);
};
