#pragma once

#include "RowSink.h"

#include <cstdint>
#include <span>
#include <string>

// Reads the first image of a JPEG file as 8-bit grey or RGB8 rows.
class JpegReader {
public:
    // True when `head`, the file's first bytes, begins like a JPEG file.
    static bool canRead(std::span<const uint8_t> head);
    // Hands the rows to `sink` as they are decoded. False when the file is unreadable, corrupt
    // (more than a few dozen scans count as corrupt; so do scan data that ends before its blocks and
    // scan data left over after them, but for zero padding before the end marker), arithmetic-coded,
    // refused by the sink, or when the decoder would need more than `budgetBytes`.
    static bool read(const std::string& path, uint64_t budgetBytes, RowSink& sink);
};
