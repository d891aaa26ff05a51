/*
 * Checks a RAW header and builds a bitmap over the file's own bytes. imageRepsWithData makes the
 * object and calls initWithData, which reads width and height, picks bytes per pixel from the
 * four-byte magic, checks that the data holds every row, points planes[0] past the header, and
 * only then moves the bytes into `data`.
 */
#include "RawImageRep.h"

#include <array>
#include <cstring>
#include <new>

namespace {

constexpr size_t HEADER_BYTES = 12;
constexpr std::array<uint8_t, 3> SIGNATURE = {'R', 'A', 'W'};

// Byte 0 is the least significant; bytes 0x10 0x00 0x00 0x00 give 16.
uint32_t littleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

struct Layout {
    uint64_t bytesPerPixel;
};

// A magic other than the three listed gives no layout, so data that canInitWithData accepts can
// still fail here.
std::optional<Layout> layoutOf(const uint8_t* magic)
{
    if (std::memcmp(magic, "RAW1", 4) == 0)
        return Layout{.bytesPerPixel = 1};
    if (std::memcmp(magic, "RAW2", 4) == 0)
        return Layout{.bytesPerPixel = 2};
    if (std::memcmp(magic, "RAW3", 4) == 0)
        return Layout{.bytesPerPixel = 3};
    return std::nullopt;
}

} // namespace

RawImageRep::RawImageRep() : planes(new const uint8_t*[1]{nullptr}) {}

RawImageRep::~RawImageRep() = default;

bool RawImageRep::canInitWithData(std::span<const uint8_t> data)
{
    return data.size() >= SIGNATURE.size() && std::equal(SIGNATURE.begin(), SIGNATURE.end(), data.begin());
}

ImageReps RawImageRep::imageRepsWithData(std::vector<uint8_t> data)
{
    ImageReps reps;
    // An allocation failure gives an empty list instead of an exception.
    std::unique_ptr<RawImageRep> rep(new (std::nothrow) RawImageRep);
    if (rep && rep->initWithData(data))
        reps.push_back(std::move(rep));
    return reps;
}

bool RawImageRep::initWithData(std::vector<uint8_t>& bytes)
{
    if (bytes.size() < HEADER_BYTES)
        return false;
    const uint64_t width = littleEndian32(bytes.data() + 4);
    const uint64_t height = littleEndian32(bytes.data() + 8);
    planes[0] = bytes.data() + HEADER_BYTES;

    const std::optional<Layout> layout = layoutOf(bytes.data());
    if (!layout)
        return false;
    // Row bytes stay below 2^34, but times a height below 2^32 the product can pass 2^64; so the
    // rows the data holds are counted instead.
    const uint64_t bytesPerRow = width * layout->bytesPerPixel;
    // Dividing avoids overflow; a zero height accepts any length. RAW2 with width 1000 gives 2000
    // bytes a row; 6012 bytes hold 3 rows, so height 3 passes and height 4 fails.
    if (height > 0 && (bytesPerRow == 0 || (bytes.size() - HEADER_BYTES) / bytesPerRow < height))
        return false;
    // 8, 16 or 24 bits per pixel.
    if (!initWithBitmapDataPlanes(planes.get(), width, height, static_cast<int>(layout->bytesPerPixel * 8),
                                  bytesPerRow))
        return false;
    // Moving a vector keeps its buffer, so planes[0] stays valid.
    data = std::move(bytes);
    return true;
}
