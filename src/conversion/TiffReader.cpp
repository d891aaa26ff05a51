#include "TiffReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <tiffio.h>

namespace {

constexpr uint8_t LITTLE_ENDIAN_START[] = {'I', 'I'};
constexpr uint8_t BIG_ENDIAN_START[] = {'M', 'M'};
constexpr uint16_t CLASSIC_VERSION = 42;
constexpr uint16_t BIG_TIFF_VERSION = 43;
constexpr int MAX_SAMPLES_PER_PIXEL = 4;

// Errors and warnings go to this handle's own handler, which keeps them quiet; the failing call's
// result tells the reader what went wrong.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

Tiff open(const std::string& path, uint64_t maxBitmapBytes)
{
    const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<uint64_t>(maxBitmapBytes, std::numeric_limits<tmsize_t>::max())));
    // "m": read with read(2) rather than a mapping, so the file's pages do not add to our memory.
    return Tiff(TIFFOpenExt(path.c_str(), "rm", options.get()));
}

// How the first directory's pixels are laid out, and how they become a bitmap.
struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    bool planar = false;
    bool palette = false;
    bool minIsWhite = false;

    int bitsPerPixel() const { return palette ? 24 : bitsPerSample * samplesPerPixel; }
};

// The layouts a macOS bitmap has: unsigned grey (with alpha), RGB(A) and palette images, in strips;
// planar files only with whole-byte samples. Tiled files are refused.
std::optional<Layout> layoutOf(TIFF* tiff)
{
    Layout layout;
    uint16_t photometric = 0;
    uint16_t planarConfig = PLANARCONFIG_CONTIG;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) ||
        !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) || TIFFIsTiled(tiff))
        return std::nullopt;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planarConfig);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    layout.planar = planarConfig == PLANARCONFIG_SEPARATE;

    const uint16_t bits = layout.bitsPerSample;
    const uint16_t samples = layout.samplesPerPixel;
    const bool wholeBytes = bits == 8 || bits == 16;
    if ((sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_VOID) ||
        (bits != 1 && bits != 2 && bits != 4 && !wholeBytes) || samples < 1 || samples > MAX_SAMPLES_PER_PIXEL ||
        (layout.planar && !wholeBytes))
        return std::nullopt;

    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
        layout.minIsWhite = true;
        return samples == 1 ? std::optional(layout) : std::nullopt;
    case PHOTOMETRIC_MINISBLACK:
        return samples <= 2 && (samples == 1 || wholeBytes) ? std::optional(layout) : std::nullopt;
    case PHOTOMETRIC_RGB:
        return samples >= 3 && wholeBytes ? std::optional(layout) : std::nullopt;
    case PHOTOMETRIC_YCBCR:
        // JPEG-compressed YCbCr: libjpeg converts it to RGB for us.
        if (compression != COMPRESSION_JPEG || samples != 3 || bits != 8 ||
            !TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return std::nullopt;
        return layout;
    case PHOTOMETRIC_PALETTE:
        layout.palette = true;
        return samples == 1 && bits <= 8 && !layout.planar ? std::optional(layout) : std::nullopt;
    default:
        return std::nullopt;
    }
}

// One scanline of each plane in turn, meshed into `row`.
bool readPlanarRow(TIFF* tiff, const Layout& layout, uint32_t y, std::vector<uint8_t>& scanline, uint8_t* row)
{
    const size_t sampleBytes = layout.bitsPerSample / 8;
    const size_t pixelBytes = sampleBytes * layout.samplesPerPixel;
    for (uint16_t sample = 0; sample < layout.samplesPerPixel; ++sample) {
        if (TIFFReadScanline(tiff, scanline.data(), y, sample) < 0)
            return false;
        for (uint32_t x = 0; x < layout.width; ++x)
            std::memcpy(row + x * pixelBytes + sample * sampleBytes, scanline.data() + x * sampleBytes, sampleBytes);
    }
    return true;
}

// A scanline of palette indices expanded through the colour map into 8-bit RGB.
bool readPaletteRow(TIFF* tiff, const Layout& layout, uint32_t y, std::vector<uint8_t>& scanline, uint8_t* row)
{
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (TIFFReadScanline(tiff, scanline.data(), y, 0) < 0 || !TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue))
        return false;
    const unsigned bits = layout.bitsPerSample;
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < layout.width; ++x) {
        const unsigned shift = 8 - bits * (x % perByte + 1);
        const unsigned index = (scanline[x / perByte] >> shift) & mask;
        row[3 * x] = static_cast<uint8_t>(red[index] >> 8);
        row[3 * x + 1] = static_cast<uint8_t>(green[index] >> 8);
        row[3 * x + 2] = static_cast<uint8_t>(blue[index] >> 8);
    }
    return true;
}

bool readRows(TIFF* tiff, const Layout& layout, BitmapImageRep& bitmap)
{
    const tmsize_t scanlineSize = TIFFScanlineSize(tiff);
    if (scanlineSize <= 0)
        return false;
    const bool direct = !layout.planar && !layout.palette;
    if (direct && static_cast<size_t>(scanlineSize) != bitmap.bytesPerRow())
        return false;
    std::vector<uint8_t> scanline(direct ? 0 : static_cast<size_t>(scanlineSize));
    for (uint32_t y = 0; y < layout.height; ++y) {
        uint8_t* row = bitmap.row(y);
        const bool read = layout.planar    ? readPlanarRow(tiff, layout, y, scanline, row)
                          : layout.palette ? readPaletteRow(tiff, layout, y, scanline, row)
                                           : TIFFReadScanline(tiff, row, y, 0) >= 0;
        if (!read)
            return false;
        // Min-is-white grey: flip every bit so that white is the largest value, as in a grey bitmap.
        if (layout.minIsWhite)
            std::transform(row, row + bitmap.bytesPerRow(), row, [](uint8_t b) { return static_cast<uint8_t>(~b); });
    }
    return true;
}

} // namespace

bool TiffReader::canRead(std::span<const uint8_t> head)
{
    if (head.size() < 4)
        return false;
    const bool little = std::equal(std::begin(LITTLE_ENDIAN_START), std::end(LITTLE_ENDIAN_START), head.begin());
    const bool big = std::equal(std::begin(BIG_ENDIAN_START), std::end(BIG_ENDIAN_START), head.begin());
    const uint16_t version = little ? static_cast<uint16_t>(head[2] | head[3] << 8)
                                    : static_cast<uint16_t>(head[2] << 8 | head[3]);
    return (little || big) && (version == CLASSIC_VERSION || version == BIG_TIFF_VERSION);
}

ImageReps TiffReader::imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes)
{
    const Tiff tiff = open(path, maxBitmapBytes);
    if (!tiff)
        return {};
    const std::optional<Layout> layout = layoutOf(tiff.get());
    if (!layout)
        return {};
    std::unique_ptr<BitmapImageRep> bitmap =
        BitmapImageRep::allocate(layout->width, layout->height, layout->bitsPerPixel(), maxBitmapBytes);
    if (!bitmap || !readRows(tiff.get(), *layout, *bitmap))
        return {};
    ImageReps reps;
    reps.push_back(std::move(bitmap));
    return reps;
}
