/*
 * Reads a test-only TBMP layout. The magic alone decides recognition. imageRepsWithData checks
 * that the rows fit, then moves the whole buffer into a shared owner so the bitmap points into it
 * without a copy. file builds such data.
 */
#include "TestBitmapClass.h"

#include <cstring>
#include <memory>

namespace {

constexpr char MAGIC[] = "TBMP";
constexpr size_t HEADER_BYTES = 20;

// Index 0 to 3 reads the 32-bit value at byte 4, 8, 12 or 16; the caller must first check that 20
// bytes are there.
uint32_t field(const std::vector<uint8_t>& data, size_t index)
{
    uint32_t value = 0;
    std::memcpy(&value, data.data() + 4 + 4 * index, sizeof value);
    return value;
}

} // namespace

bool TestBitmapClass::canInitWithData(std::span<const uint8_t> data)
{
    return data.size() >= 4 && std::memcmp(data.data(), MAGIC, 4) == 0;
}

ImageReps TestBitmapClass::imageRepsWithData(std::vector<uint8_t> data)
{
    if (data.size() < HEADER_BYTES)
        return {};
    const uint32_t width = field(data, 0);
    const uint32_t height = field(data, 1);
    const uint32_t bitsPerPixel = field(data, 2);
    const uint32_t bytesPerRow = field(data, 3);
    // The subtraction cannot wrap after the size check above, and the product is taken in 64 bits
    // so that, for instance, 0x10000 x 0x10000 cannot wrap to 0.
    if (data.size() - HEADER_BYTES < uint64_t{bytesPerRow} * height)
        return {};
    // The bitmap keeps `owner`, so the pixel pointer below stays valid for as long as the bitmap
    // lives.
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(data));
    const uint8_t* pixels = owner->data() + HEADER_BYTES;
    ImageReps reps;
    // A null result leaves the list empty, as a short file does.
    if (auto bitmap = BitmapImageRep::withPixels(owner, pixels, width, height, static_cast<int>(bitsPerPixel),
                                                 bytesPerRow))
        reps.push_back(std::move(bitmap));
    return reps;
}

std::vector<uint8_t> TestBitmapClass::file(uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                                           uint32_t bytesPerRow, const std::vector<uint8_t>& rows)
{
    // Each field is written least significant byte first. Nothing checks that `rows` fills the
    // layout, so tests can build short files.
    std::vector<uint8_t> bytes(MAGIC, MAGIC + 4);
    for (const uint32_t value : {width, height, bitsPerPixel, bytesPerRow})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    bytes.insert(bytes.end(), rows.begin(), rows.end());
    return bytes;
}
