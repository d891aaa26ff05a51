#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One decoded picture as a bitmap: rows of meshed pixels, top row first, with the bits per pixel
// a macOS bitmap reports (8 grey, 16 grey16 or grey+alpha8, 24 RGB8, 32 RGBA8 or grey+alpha16,
// 48 RGB16, 64 RGBA16; samples wider than a byte in the machine's byte order).
// Immutable once made; used by one thread at a time.
class BitmapImageRep {
public:
    BitmapImageRep(const BitmapImageRep&) = delete;
    BitmapImageRep& operator=(const BitmapImageRep&) = delete;
    virtual ~BitmapImageRep() = default;

    // A bitmap with packed rows for a decoder to fill through row(). Null when the values are
    // refused, when the pixels would take more than `maxBytes`, or when memory runs out.
    static std::unique_ptr<BitmapImageRep> allocate(uint64_t pixelsWide, uint64_t pixelsHigh, int bitsPerPixel,
                                                    uint64_t maxBytes);
    // A bitmap shown in place from pixel memory that `owner` keeps alive. Null when refused.
    static std::unique_ptr<BitmapImageRep> withPixels(std::shared_ptr<const void> owner, const uint8_t* bitmapData,
                                                      uint64_t pixelsWide, uint64_t pixelsHigh, int bitsPerPixel,
                                                      uint64_t bytesPerRow);

    int pixelsWide() const { return m_pixelsWide; }
    int pixelsHigh() const { return m_pixelsHigh; }
    int bitsPerPixel() const { return m_bitsPerPixel; }
    size_t bytesPerRow() const { return m_bytesPerRow; }
    const uint8_t* bitmapData() const { return m_bitmapData; }

    // Row `r` of a bitmap made by allocate(); null for one shown in place.
    uint8_t* row(size_t r) { return m_writable ? m_writable + r * m_bytesPerRow : nullptr; }

protected:
    BitmapImageRep() = default;

    // Shows the pixels of planes[0] in place, neither copying nor freeing them. False (and the
    // bitmap unusable) for no pixels, a side above 2^31 - 1, bits per pixel outside 1 to 64, or
    // rows too short for their pixels.
    bool initWithBitmapDataPlanes(const uint8_t* const* planes, uint64_t pixelsWide, uint64_t pixelsHigh,
                                  int bitsPerPixel, uint64_t bytesPerRow);

private:
    int m_pixelsWide = 0;
    int m_pixelsHigh = 0;
    int m_bitsPerPixel = 0;
    size_t m_bytesPerRow = 0;
    const uint8_t* m_bitmapData = nullptr;
    // Set only for bitmaps made by allocate(): the same memory as m_bitmapData.
    uint8_t* m_writable = nullptr;
    std::shared_ptr<const void> m_owner;
};

// An image's representations in the order its reader gives them; the first is the one used.
using ImageReps = std::vector<std::unique_ptr<BitmapImageRep>>;
