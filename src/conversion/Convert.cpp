#include "Convert.h"

#include "ImageLoader.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <fitsio.h>

namespace {

// The pixel buffer's byte size must fit a signed 32-bit integer.
constexpr uint64_t MAX_BUFFER_BYTES = INT_MAX;

uint16_t sample16(const uint8_t* bytes)
{
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The 16-bit value of each pixel by bits per pixel alone: grey as it is, 8-bit colour (with or
// without a fourth byte) as the sum of its first three bytes, 16-bit RGB as the mean of its
// samples, rounded down. False for bits per pixel with no rule.
bool fillBuffer(const BitmapImageRep& bitmap, uint16_t* buffer)
{
    const size_t width = static_cast<size_t>(bitmap.pixelsWide());
    const int bitsPerPixel = bitmap.bitsPerPixel();
    for (size_t r = 0; r < static_cast<size_t>(bitmap.pixelsHigh()); ++r) {
        const uint8_t* row = bitmap.bitmapData() + r * bitmap.bytesPerRow();
        uint16_t* out = buffer + r * width;
        switch (bitsPerPixel) {
        case 8:
            for (size_t c = 0; c < width; ++c)
                out[c] = row[c];
            break;
        case 16:
            for (size_t c = 0; c < width; ++c)
                out[c] = sample16(row + 2 * c);
            break;
        case 24:
        case 32: {
            const size_t pixelBytes = static_cast<size_t>(bitsPerPixel / 8);
            for (size_t c = 0; c < width; ++c) {
                const uint8_t* pixel = row + pixelBytes * c;
                out[c] = static_cast<uint16_t>(pixel[0] + pixel[1] + pixel[2]);
            }
            break;
        }
        case 48:
            for (size_t c = 0; c < width; ++c) {
                const uint8_t* pixel = row + 6 * c;
                out[c] = static_cast<uint16_t>(
                    (uint32_t{sample16(pixel)} + sample16(pixel + 2) + sample16(pixel + 4)) / 3);
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

// The path as CFITSIO takes it; nothing when it holds a character outside ASCII (or a NUL,
// which would cut the path short).
std::optional<std::string> asciiPath(const QString& path)
{
    std::string ascii;
    ascii.reserve(static_cast<size_t>(path.size()));
    for (const QChar ch : path) {
        if (ch.unicode() == 0 || ch.unicode() > 0x7F)
            return std::nullopt;
        ascii.push_back(static_cast<char>(ch.unicode()));
    }
    return ascii;
}

} // namespace

bool Convert(const QString& input, const QString& output)
{
    std::unique_ptr<uint16_t[]> buffer;
    long axes[2] = {0, 0};
    {
        // The decoded image is released as soon as its values are in the buffer.
        const ImageReps reps = ImageLoader::imageRepsWithContentsOfFile(input);
        if (reps.empty())
            return false;
        const BitmapImageRep& bitmap = *reps.front();
        const int32_t width = bitmap.pixelsWide();
        const int32_t height = bitmap.pixelsHigh();
        const uint64_t pixels = uint64_t(width) * uint64_t(height);
        if (pixels > MAX_BUFFER_BYTES / sizeof(uint16_t))
            return false;
        buffer.reset(new (std::nothrow) uint16_t[pixels]);
        if (!buffer || !fillBuffer(bitmap, buffer.get()))
            return false;
        axes[0] = width;
        axes[1] = height;
    }
    const std::optional<std::string> path = asciiPath(output);
    if (!path)
        return false;

    int status = 0;
    int exists = 0;
    fits_file_exists(path->c_str(), &exists, &status);
    if (exists >= 1) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(*path), ignored);
    }
    // The disk-file form takes the name literally, so brackets or a "mem://" in a file name
    // cannot turn the write into a filter, a template or another driver.
    fitsfile* fits = nullptr;
    if (fits_create_diskfile(&fits, path->c_str(), &status) != 0)
        return false;
    fits_create_img(fits, SHORT_IMG, 2, axes, &status);
    fits_write_pix(fits, TUSHORT, std::array<long, 2>{1, 1}.data(), LONGLONG(axes[0]) * axes[1], buffer.get(),
                   &status);
    // Closes even after an error; a value above 32767 is reported as an overflow yet stored as 32767.
    fits_close_file(fits, &status);
    return true;
}
