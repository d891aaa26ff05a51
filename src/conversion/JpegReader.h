#pragma once

#include "BitmapImageRep.h"

#include <cstdint>
#include <span>
#include <string>

// Reads the first image of a JPEG file.
class JpegReader {
public:
    // True when `head`, the file's first bytes, begins like a JPEG file.
    static bool canRead(std::span<const uint8_t> head);
    // The first image as one bitmap, or none when the file is unreadable, corrupt or its pixels
    // would need more than `maxBitmapBytes`.
    static ImageReps imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes);
};
