/*
 * Checks a bitmap's sizes and row length, then records them so the rep shows the caller's pixel
 * memory in place, while withPixels stores a shared owner that keeps that memory alive as long as
 * the rep.
 */
#include "BitmapImageRep.h"

#include <climits>
#include <new>

namespace {

constexpr uint64_t MAX_SIDE = INT_MAX;
constexpr int MAX_BITS_PER_PIXEL = 64;

// Bytes that `pixels` pixels of `bitsPerPixel` bits fill, rounded up; the caller keeps both
// factors small enough (sides up to 2^31 - 1, at most 64 bits) that nothing overflows.
uint64_t packedBytes(uint64_t pixels, int bitsPerPixel)
{
    // Three pixels of 12 bits give (36 + 7) / 8 = 5 bytes; with sides below 2^31 and at most 64
    // bits, the product stays below 2^37.
    return (pixels * static_cast<uint64_t>(bitsPerPixel) + 7) / 8;
}

} // namespace

bool BitmapImageRep::initWithBitmapDataPlanes(const uint8_t* const* planes, uint64_t pixelsWide,
                                              uint64_t pixelsHigh, int bitsPerPixel, uint64_t bytesPerRow)
{
    if (!planes || !planes[0] || pixelsWide == 0 || pixelsHigh == 0 || pixelsWide > MAX_SIDE ||
        pixelsHigh > MAX_SIDE || bitsPerPixel < 1 || bitsPerPixel > MAX_BITS_PER_PIXEL ||
        bytesPerRow < packedBytes(pixelsWide, bitsPerPixel))
        return false;
    // Both casts are exact because each side was checked against INT_MAX above.
    m_pixelsWide = static_cast<int>(pixelsWide);
    m_pixelsHigh = static_cast<int>(pixelsHigh);
    m_bitsPerPixel = bitsPerPixel;
    m_bytesPerRow = bytesPerRow;
    m_bitmapData = planes[0];
    return true;
}

std::unique_ptr<BitmapImageRep> BitmapImageRep::withPixels(std::shared_ptr<const void> owner,
                                                           const uint8_t* bitmapData, uint64_t pixelsWide,
                                                           uint64_t pixelsHigh, int bitsPerPixel,
                                                           uint64_t bytesPerRow)
{
    std::unique_ptr<BitmapImageRep> bitmap(new (std::nothrow) BitmapImageRep);
    const uint8_t* const planes[1] = {bitmapData};
    if (!bitmap || !bitmap->initWithBitmapDataPlanes(planes, pixelsWide, pixelsHigh, bitsPerPixel, bytesPerRow))
        return nullptr;
    bitmap->m_owner = std::move(owner);
    return bitmap;
}
