#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One decoded picture shown in place as a bitmap: rows of meshed pixels, top row first, in the
// layouts of ImageShape (8-bit grey, 16-bit grey, RGB8, RGBA8, RGB16, RGBA16 by bits per pixel;
// samples wider than a byte in the machine's byte order). Immutable once made; used by one thread
// at a time.
class BitmapImageRep {
public:
    BitmapImageRep(const BitmapImageRep&) = delete;
    BitmapImageRep& operator=(const BitmapImageRep&) = delete;
    virtual ~BitmapImageRep() = default;

    // A bitmap shown in place from pixel memory that `owner` keeps alive. Null when refused.
    static std::unique_ptr<BitmapImageRep> withPixels(std::shared_ptr<const void> owner, const uint8_t* bitmapData,
                                                      uint64_t pixelsWide, uint64_t pixelsHigh, int bitsPerPixel,
                                                      uint64_t bytesPerRow);

    int pixelsWide() const { return m_pixelsWide; }
    int pixelsHigh() const { return m_pixelsHigh; }
    int bitsPerPixel() const { return m_bitsPerPixel; }
    size_t bytesPerRow() const { return m_bytesPerRow; }
    const uint8_t* bitmapData() const { return m_bitmapData; }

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
    std::shared_ptr<const void> m_owner;
};

// An image's representations in the order its reader gives them; the first is the one used.
using ImageReps = std::vector<std::unique_ptr<BitmapImageRep>>;
