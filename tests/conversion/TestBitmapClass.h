#pragma once

#include "BitmapImageRep.h"

#include <cstdint>
#include <span>
#include <vector>

// A reader for bitmap layouts that no real decoder gives (rows with padding, 1 or 128 bits per
// pixel): "TBMP", then width, height, bits per pixel and bytes per row as little-endian 32-bit
// integers, then the rows. Registered with the image loader by the tests that need it.
struct TestBitmapClass {
    static bool canInitWithData(std::span<const uint8_t> data);
    static ImageReps imageRepsWithData(std::vector<uint8_t> data);
    static std::vector<uint8_t> file(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t bytesPerRow,
                                     const std::vector<uint8_t>& rows);
};
