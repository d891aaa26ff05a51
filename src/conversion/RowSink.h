#pragma once

#include <cstdint>

// An image's size and pixel layout, as its reader declares them before the first row. The
// layouts by bits per pixel: 8 grey, 16 grey16, 24 RGB8, 32 RGBA8, 48 RGB16, 64 RGBA16. Readers
// give grey+alpha images as grey.
struct ImageShape {
    uint32_t pixelsWide = 0;
    uint32_t pixelsHigh = 0;
    int bitsPerPixel = 0;
    // 16-bit samples most significant byte first (as PNG stores them) instead of in the machine's
    // byte order; saves the reader a pass that would swap every sample.
    bool bigEndianSamples = false;
    // The fewest bytes a file of this format can hold these pixels in (see CodecExpansion); the
    // loader refuses a smaller file. 0: no bound, as for pixels already decoded.
    uint64_t leastFileBytes = 0;
};

// Receives an image from its reader, row by row as the rows are decoded. Used by one thread.
class RowSink {
public:
    virtual ~RowSink() = default;

    // Called once, before the reader allocates anything for the pixels; false ends the reading.
    virtual bool begin(const ImageShape& shape) = 0;
    // `count` packed pixels of row `y`, at columns firstColumn, firstColumn + columnStep, …
    // Every pixel arrives exactly once: whole rows top to bottom, or for an interlaced file the
    // pixels of each pass. Must not throw: readers call it from inside their C libraries.
    virtual void pixels(uint32_t y, uint32_t firstColumn, uint32_t columnStep, uint32_t count,
                        const uint8_t* data) = 0;

    // The whole of row `y`.
    void row(uint32_t y, uint32_t width, const uint8_t* data) { pixels(y, 0, 1, width, data); }
};
