#include "TiffReader.h"

#include "CodecExpansion.h"
#include "PaletteExpander.h"
#include "TiffScanlines.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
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

// Errors go to this handle's own handler, which keeps them quiet; the failing call's result tells
// the reader what went wrong.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Codec warnings that mean pixels were lost or patched over: the JPEG codec filling a cut or
// corrupt strip with grey or passing over scan data it did not need (a strip's data decoded short),
// a run-length codec discarding what would overrun a row. Other warnings (old-style LZW codes, a
// missing end code after complete data) leave the pixels as the file gives them.
bool losesPixels(const char* module, const char* format, va_list arguments)
{
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    const std::string_view message(text.data());
    if (std::strcmp(module, "JPEGLib") == 0) {
        constexpr std::array<std::string_view, 3> HARMLESS = {"unknown JFIF revision",
                                                              "Unknown Adobe color transform", "bad ICC marker"};
        return std::none_of(HARMLESS.begin(), HARMLESS.end(),
                            [&](std::string_view harmless) { return message.find(harmless) != message.npos; });
    }
    return message.find("Discarding") != message.npos;
}

// Once the pixels are being read, a warning that lost pixels fails the file.
struct Warnings {
    int count = 0;
};

int countWarning(TIFF*, void* warnings, const char* module, const char* format, va_list arguments)
{
    if (module && losesPixels(module, format, arguments))
        ++static_cast<Warnings*>(warnings)->count;
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

Tiff open(const std::string& path, uint64_t budgetBytes, Warnings& warnings)
{
    const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), countWarning, &warnings);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<uint64_t>(budgetBytes, std::numeric_limits<tmsize_t>::max())));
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
    // The fewest bytes of file that can hold the stored pixels (tiles whole, padding included).
    uint64_t leastFileBytes = 0;

    // Grey+alpha gives its grey sample alone.
    uint16_t samplesRead() const { return greyAlpha ? 1 : samplesPerPixel; }
    int bitsPerPixel() const { return palette ? 24 : bitsPerSample * samplesRead(); }
    size_t rowBytes() const { return (size_t{width} * static_cast<size_t>(bitsPerPixel()) + 7) / 8; }
    // A scanline as stored: all samples of a contiguous pixel, or one sample of a planar one.
    size_t scanlineBytes() const
    {
        return (size_t{width} * bitsPerSample * (planar ? 1u : samplesPerPixel) + 7) / 8;
    }
};

uint64_t expansionOf(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
        return CodecExpansion::NONE;
    case COMPRESSION_PACKBITS:
        return CodecExpansion::PACKBITS;
    case COMPRESSION_LZW:
        return CodecExpansion::LZW;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return CodecExpansion::DEFLATE;
    case COMPRESSION_JPEG:
        return CodecExpansion::JPEG_HUFFMAN;
    default:
        return CodecExpansion::UNBOUNDED;
    }
}

// The fewest bytes of file that hold every sample of every pixel under the file's compression; a
// tiled image's tiles are stored whole, padding included.
uint64_t leastFileBytes(TIFF* tiff, const Layout& layout)
{
    uint64_t width = layout.width;
    uint64_t height = layout.height;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (TIFFIsTiled(tiff) && TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) &&
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileLength) && tileWidth > 0 && tileLength > 0) {
        width = (width + tileWidth - 1) / tileWidth * tileWidth;
        height = (height + tileLength - 1) / tileLength * tileLength;
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    return CodecExpansion::leastFileBytes(width, height, uint64_t{layout.bitsPerSample} * layout.samplesPerPixel,
                                          expansionOf(compression));
}

// Unsigned grey (with alpha), RGB(A) and palette images, in strips or tiles; planar files of
// several samples only with whole-byte samples.
std::optional<Layout> supportedLayout(TIFF* tiff)
{
    Layout layout;
    uint16_t photometric = 0;
    uint16_t planarConfig = PLANARCONFIG_CONTIG;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) ||
        !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return std::nullopt;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planarConfig);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    // One sample in planes is laid out as one sample in pixels.
    layout.planar = planarConfig == PLANARCONFIG_SEPARATE && layout.samplesPerPixel > 1;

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

std::optional<Layout> layoutOf(TIFF* tiff)
{
    std::optional<Layout> layout = supportedLayout(tiff);
    if (layout)
        layout->leastFileBytes = leastFileBytes(tiff, *layout);
    return layout;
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

// The colour map's entries as 8-bit RGB.
std::vector<uint8_t> paletteEntries(const Layout& layout, const uint16_t* const colormap[3])
{
    std::vector<uint8_t> rgb;
    for (size_t index = 0; index < size_t{1} << layout.bitsPerSample; ++index)
        for (int c = 0; c < 3; ++c)
            rgb.push_back(static_cast<uint8_t>(colormap[c][index] >> 8));
    return rgb;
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
bool readContiguous(TIFF* tiff, const Layout& layout, uint64_t budgetBytes, const Warnings& warnings, RowSink& sink)
{
    const bool direct = !layout.palette && !layout.greyAlpha;
    uint16_t* colormap[3] = {nullptr, nullptr, nullptr};
    if (layout.palette && !TIFFGetField(tiff, TIFFTAG_COLORMAP, &colormap[0], &colormap[1], &colormap[2]))
        return false;
    const std::optional<PaletteExpander> palette =
        layout.palette ? std::optional(PaletteExpander(layout.bitsPerSample, paletteEntries(layout, colormap)))
                       : std::nullopt;
    std::optional<std::vector<uint8_t>> scanline = buffer(layout.scanlineBytes());
    std::optional<std::vector<uint8_t>> converted = buffer(direct ? 0 : layout.rowBytes());
    if (!scanline || !converted)
        return false;
    TiffScanlines scanlines(tiff, 0, layout.scanlineBytes(), budgetBytes);
    uint8_t* row = direct ? scanline->data() : converted->data();
    for (uint32_t y = 0; y < layout.height; ++y) {
        if (!scanlines.read(y, scanline->data()) || warnings.count > 0)
            return false;
        if (palette && !palette->expand(scanline->data(), layout.width, row))
            return false;
        if (layout.greyAlpha)
            copySamples(layout.width, layout.bitsPerSample / 8, scanline->data(), 2, row, 1);
        invertIfMinIsWhite(layout, row);
        sink.row(y, layout.width, row);
    }
    return true;
}

// One plane after another would need the whole image, and within a compressed strip libtiff
// reads only forwards; so each plane is read through a handle of its own, all in step, row by row.
bool readPlanar(const std::vector<Tiff>& planes, const Layout& layout, uint64_t budgetBytes, const Warnings& warnings,
                RowSink& sink)
{
    const size_t sampleBytes = layout.bitsPerSample / 8;
    const uint16_t samples = layout.samplesRead();
    std::optional<std::vector<uint8_t>> scanline = buffer(layout.scanlineBytes());
    std::optional<std::vector<uint8_t>> meshed = buffer(samples == 1 ? 0 : layout.rowBytes());
    if (!scanline || !meshed)
        return false;
    std::vector<TiffScanlines> scanlines;
    for (uint16_t sample = 0; sample < samples; ++sample)
        scanlines.emplace_back(planes[sample].get(), sample, layout.scanlineBytes(), budgetBytes);
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint16_t sample = 0; sample < samples; ++sample) {
            if (!scanlines[sample].read(y, scanline->data()) || warnings.count > 0)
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

bool TiffReader::read(const std::string& path, uint64_t budgetBytes, RowSink& sink)
{
    Warnings warnings;
    std::vector<Tiff> planes;
    planes.push_back(open(path, budgetBytes, warnings));
    if (!planes.front())
        return false;
    const std::optional<Layout> layout = layoutOf(planes.front().get());
    if (!layout)
        return false;
    while (layout->planar && planes.size() < layout->samplesRead()) {
        planes.push_back(open(path, budgetBytes, warnings));
        if (!planes.back() || !layoutOf(planes.back().get()))
            return false;
    }
    if (!sink.begin({.pixelsWide = layout->width,
                     .pixelsHigh = layout->height,
                     .bitsPerPixel = layout->bitsPerPixel(),
                     .leastFileBytes = layout->leastFileBytes}))
        return false;
    // Warnings while reading the directories (unknown tags and the like) leave the pixels whole.
    warnings.count = 0;
    return layout->planar ? readPlanar(planes, *layout, budgetBytes, warnings, sink)
                          : readContiguous(planes.front().get(), *layout, budgetBytes, warnings, sink);
}
