#include "TiffReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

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

Tiff open(const std::string& path, uint64_t maxDecodeBytes)
{
    const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<uint64_t>(maxDecodeBytes, std::numeric_limits<tmsize_t>::max())));
    // Opened here with close-on-exec, which libtiff's own open leaves out; TIFFClose closes it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // "m": read with read(2) rather than a mapping, so the file's pages do not add to our memory.
    Tiff tiff(TIFFFdOpenExt(fd, path.c_str(), "rm", options.get()));
    if (!tiff)
        ::close(fd);
    return tiff;
}

// How the first directory's pixels are laid out, and how they become rows.
struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    bool planar = false;
    bool palette = false;
    bool minIsWhite = false;
    bool greyAlpha = false;

    // Grey+alpha gives its grey sample alone.
    uint16_t samplesRead() const { return greyAlpha ? 1 : samplesPerPixel; }
    int bitsPerPixel() const { return palette ? 24 : bitsPerSample * samplesRead(); }
    size_t rowBytes() const { return (size_t{width} * static_cast<size_t>(bitsPerPixel()) + 7) / 8; }
};

// Unsigned grey (with alpha), RGB(A) and palette images, in strips; planar files only with
// whole-byte samples. Tiled files are refused.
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
        layout.greyAlpha = samples == 2;
        return samples <= 2 && (samples == 1 || wholeBytes) ? std::optional(layout) : std::nullopt;
    case PHOTOMETRIC_RGB:
        return samples >= 3 && wholeBytes ? std::optional(layout) : std::nullopt;
    case PHOTOMETRIC_YCBCR:
        // JPEG-compressed YCbCr: libjpeg converts it to RGB for us.
        if (compression != COMPRESSION_JPEG || samples != 3 || bits != 8 || layout.planar ||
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

// A buffer of `bytes`; nothing when memory runs out.
std::optional<std::vector<uint8_t>> buffer(size_t bytes)
{
    try {
        return std::vector<uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The palette indices of a scanline expanded through the colour map into 8-bit RGB.
void expandPalette(const Layout& layout, const uint8_t* scanline, const uint16_t* const colormap[3], uint8_t* row)
{
    const unsigned bits = layout.bitsPerSample;
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < layout.width; ++x) {
        const unsigned shift = 8 - bits * (x % perByte + 1);
        const unsigned index = (scanline[x / perByte] >> shift) & mask;
        for (int c = 0; c < 3; ++c)
            row[3 * x + c] = static_cast<uint8_t>(colormap[c][index] >> 8);
    }
}

// One sample of every pixel of a row: from `source`, whose pixels are `sourceStep` samples apart,
// to `target`, whose pixels are `targetStep` samples apart.
void copySamples(uint32_t width, size_t sampleBytes, const uint8_t* source, size_t sourceStep, uint8_t* target,
                 size_t targetStep)
{
    for (size_t x = 0; x < width; ++x)
        std::memcpy(target + x * targetStep * sampleBytes, source + x * sourceStep * sampleBytes, sampleBytes);
}

// Min-is-white grey: every bit flipped, so that white is the largest value, as in grey rows.
void invertIfMinIsWhite(const Layout& layout, uint8_t* row)
{
    if (layout.minIsWhite)
        std::transform(row, row + layout.rowBytes(), row, [](uint8_t b) { return static_cast<uint8_t>(~b); });
}

// Contiguous samples, one scanline a row.
bool readContiguous(TIFF* tiff, const Layout& layout, RowSink& sink)
{
    const tmsize_t scanlineSize = TIFFScanlineSize(tiff);
    const size_t pixelBytes = (size_t{layout.bitsPerSample} * layout.samplesPerPixel + 7) / 8;
    const bool direct = !layout.palette && !layout.greyAlpha;
    if (scanlineSize <= 0 || (direct && static_cast<size_t>(scanlineSize) != layout.rowBytes()) ||
        (layout.greyAlpha && static_cast<size_t>(scanlineSize) != pixelBytes * layout.width))
        return false;
    uint16_t* colormap[3] = {nullptr, nullptr, nullptr};
    if (layout.palette && !TIFFGetField(tiff, TIFFTAG_COLORMAP, &colormap[0], &colormap[1], &colormap[2]))
        return false;
    std::optional<std::vector<uint8_t>> scanline = buffer(static_cast<size_t>(scanlineSize));
    std::optional<std::vector<uint8_t>> converted = buffer(direct ? 0 : layout.rowBytes());
    if (!scanline || !converted)
        return false;
    uint8_t* row = direct ? scanline->data() : converted->data();
    for (uint32_t y = 0; y < layout.height; ++y) {
        if (TIFFReadScanline(tiff, scanline->data(), y, 0) < 0)
            return false;
        if (layout.palette)
            expandPalette(layout, scanline->data(), colormap, row);
        else if (layout.greyAlpha)
            copySamples(layout.width, layout.bitsPerSample / 8, scanline->data(), 2, row, 1);
        invertIfMinIsWhite(layout, row);
        sink.row(y, layout.width, row);
    }
    return true;
}

// One plane after another would need the whole image, and within a compressed strip libtiff
// reads only forwards; so each plane is read through a handle of its own, all in step, row by row.
bool readPlanar(const std::vector<Tiff>& planes, const Layout& layout, RowSink& sink)
{
    const tmsize_t scanlineSize = TIFFScanlineSize(planes.front().get());
    const size_t sampleBytes = layout.bitsPerSample / 8;
    if (scanlineSize <= 0 || static_cast<size_t>(scanlineSize) != sampleBytes * layout.width)
        return false;
    const uint16_t samples = layout.samplesRead();
    std::optional<std::vector<uint8_t>> scanline = buffer(static_cast<size_t>(scanlineSize));
    std::optional<std::vector<uint8_t>> meshed = buffer(samples == 1 ? 0 : layout.rowBytes());
    if (!scanline || !meshed)
        return false;
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint16_t sample = 0; sample < samples; ++sample) {
            if (TIFFReadScanline(planes[sample].get(), scanline->data(), y, sample) < 0)
                return false;
            if (samples > 1)
                copySamples(layout.width, sampleBytes, scanline->data(), 1, meshed->data() + sample * sampleBytes, samples);
        }
        uint8_t* row = samples == 1 ? scanline->data() : meshed->data();
        invertIfMinIsWhite(layout, row);
        sink.row(y, layout.width, row);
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

bool TiffReader::read(const std::string& path, uint64_t maxDecodeBytes, RowSink& sink)
{
    std::vector<Tiff> planes;
    planes.push_back(open(path, maxDecodeBytes));
    if (!planes.front())
        return false;
    const std::optional<Layout> layout = layoutOf(planes.front().get());
    if (!layout || !sink.begin({.pixelsWide = layout->width,
                                .pixelsHigh = layout->height,
                                .bitsPerPixel = layout->bitsPerPixel()}))
        return false;
    if (!layout->planar)
        return readContiguous(planes.front().get(), *layout, sink);
    while (planes.size() < layout->samplesRead()) {
        planes.push_back(open(path, maxDecodeBytes));
        if (!planes.back() || !layoutOf(planes.back().get()))
            return false;
    }
    return readPlanar(planes, *layout, sink);
}
