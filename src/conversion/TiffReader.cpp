#include "TiffReader.h"

#include "CodecExpansion.h"
#include "JpegFrameCoding.h"
#include "PaletteExpander.h"
#include "TiffFileSource.h"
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

#include <tiffio.h>

namespace {

constexpr uint8_t LITTLE_ENDIAN_START[] = {'I', 'I'};
constexpr uint8_t BIG_ENDIAN_START[] = {'M', 'M'};
constexpr uint16_t CLASSIC_VERSION = 42;
constexpr uint16_t BIG_TIFF_VERSION = 43;
constexpr int MAX_SAMPLES_PER_PIXEL = 4;
// Rows that need converting are converted and handed over this many pixels at a time: a multiple
// of 8, so that every piece of packed samples starts on a whole byte.
constexpr uint32_t PIECE_PIXELS = 4096;
// The most bytes a converted pixel takes (RGB8).
constexpr size_t PIECE_PIXEL_BYTES = 3;
// The first bytes of a JPEG strip or tile read for its frame header; more only when the headers
// before it are longer.
constexpr size_t FRAME_HEADER_BYTES = 4096;
// Tiles are decoded across their whole width: the tile grid's columns beyond the image may add up
// to as much again as the image's own bytes, or this much, whichever is more.
constexpr uint64_t TILE_PADDING_ALLOWANCE = 16 << 20;

// Errors go to this handle's own handler, which keeps them quiet; the failing call's result tells
// the reader what went wrong.
int ignoreMessage(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Codec warnings that mean pixels were lost or patched over: the JPEG codec filling a cut or
// corrupt strip with grey or passing over scan data it did not need (a strip's data decoded short),
// a run-length codec discarding what would overrun a row, a fax codec padding or cutting a line of
// the wrong length. Other warnings (old-style LZW codes, a missing end code after complete data)
// leave the pixels as the file gives them.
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
    constexpr std::array<std::string_view, 4> LOST = {"Discarding", "Premature EOL", "Premature EOF",
                                                      "Line length mismatch"};
    return std::any_of(LOST.begin(), LOST.end(),
                       [&](std::string_view lost) { return message.find(lost) != message.npos; });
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
// A libtiff handle and the file it reads; the handle goes first.
struct Tiff {
    std::unique_ptr<TiffFileSource> file;
    std::unique_ptr<TIFF, TiffCloser> tiff;

    TIFF* get() const { return tiff.get(); }
    explicit operator bool() const { return tiff != nullptr; }
};

struct OptionsFreer {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

Tiff open(const std::string& path, uint64_t budgetBytes, Warnings& warnings)
{
    const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
    if (!options)
        return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), countWarning, &warnings);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<uint64_t>(budgetBytes, std::numeric_limits<tmsize_t>::max())));
    Tiff tiff{.file = std::make_unique<TiffFileSource>(path), .tiff = nullptr};
    tiff.tiff.reset(tiff.file->openTiff(path, options.get()));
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
    // Grey below 8 bits is widened to 8.
    int bitsPerPixel() const { return palette ? 24 : std::max(8, bitsPerSample * samplesRead()); }
    size_t rowBytes() const { return (size_t{width} * static_cast<size_t>(bitsPerPixel()) + 7) / 8; }
    // A pixel of a scanline as stored: all samples of a contiguous pixel, or one sample of a planar one.
    unsigned storedPixelBits() const { return bitsPerSample * (planar ? 1u : samplesPerPixel); }
    // The samples as they are stored make the rows.
    bool direct() const { return !palette && !greyAlpha && !minIsWhite && bitsPerSample >= 8; }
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

// Whether decoding takes a bounded share more than the image's own bytes: tiles far wider than
// the image would make every row cost the tiles' width.
bool tilePaddingBounded(TIFF* tiff, const Layout& layout)
{
    const uint64_t stored = (uint64_t{layout.width} * layout.storedPixelBits() + 7) / 8 * layout.height;
    const uint64_t decoded =
        TiffScanlines::decodedBytes(tiff, layout.width, layout.height, layout.storedPixelBits());
    return decoded - std::min(decoded, stored) <= std::max(stored, TILE_PADDING_ALLOWANCE);
}

std::optional<Layout> layoutOf(TIFF* tiff)
{
    std::optional<Layout> layout = supportedLayout(tiff);
    if (!layout || !tilePaddingBounded(tiff, *layout))
        return std::nullopt;
    layout->leastFileBytes = leastFileBytes(tiff, *layout);
    return layout;
}

// Whether the JPEG stream of strip or tile `index` is coded arithmetically, read only as far as its
// frame header: doubling the bytes read while the headers go on costs at most twice their length.
// A strip or tile that cannot be read counts as one, since it could not be decoded either.
bool arithmeticCoded(TIFF* tiff, uint32_t index, std::vector<uint8_t>& head)
{
    const uint64_t stored = TIFFGetStrileByteCount(tiff, index);
    for (uint64_t wanted = FRAME_HEADER_BYTES;; wanted *= 2) {
        head.resize(std::min(wanted, stored));
        const tmsize_t size = static_cast<tmsize_t>(head.size());
        const tmsize_t read = TIFFIsTiled(tiff) ? TIFFReadRawTile(tiff, index, head.data(), size)
                                                : TIFFReadRawStrip(tiff, index, head.data(), size);
        if (read != size)
            return true;
        switch (jpegFrameCoding(head, head.size() == stored)) {
        case JpegFrameCoding::Arithmetic:
            return true;
        case JpegFrameCoding::Other:
            return false;
        case JpegFrameCoding::Beyond:
            break;
        }
    }
}

// Arithmetic coding lets a few bytes stand for any number of empty blocks, so the file's size
// bounds nothing: a JPEG-compressed file any of whose strips or tiles is coded so is refused.
bool codingBounded(TIFF* tiff)
{
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_JPEG)
        return true;
    const uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    std::vector<uint8_t> head;
    for (uint32_t index = 0; index < count; ++index)
        if (arithmeticCoded(tiff, index, head))
            return false;
    return true;
}

// A buffer of `bytes`, left as it comes, since it is written before it is read; null when memory
// runs out.
std::unique_ptr<uint8_t[]> buffer(size_t bytes)
{
    try {
        return std::make_unique_for_overwrite<uint8_t[]>(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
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

// Grey of 1, 2 or 4 bits widened to 8 as PNG's is: the largest value becomes 255.
void widenGrey(unsigned bits, const uint8_t* packed, uint32_t count, uint8_t* grey)
{
    const unsigned perByte = 8 / bits;
    const unsigned largest = (1u << bits) - 1;
    for (uint32_t x = 0; x < count; ++x) {
        const unsigned shift = 8 - bits * (x % perByte + 1);
        grey[x] = static_cast<uint8_t>((packed[x / perByte] >> shift & largest) * 255 / largest);
    }
}

// Min-is-white grey: every bit flipped, so that white is the largest value, as in grey rows.
void invert(uint8_t* begin, uint8_t* end)
{
    std::transform(begin, end, begin, [](uint8_t b) { return static_cast<uint8_t>(~b); });
}

// Converts `count` stored pixels from `packed` into `piece` in the row layout.
bool convertPiece(const Layout& layout, const std::optional<PaletteExpander>& palette, const uint8_t* packed,
                  uint32_t count, uint8_t* piece)
{
    if (palette)
        return palette->expand(packed, count, piece);
    const size_t sampleBytes = std::max(1, layout.bitsPerSample / 8);
    if (layout.greyAlpha)
        copySamples(count, sampleBytes, packed, 2, piece, 1);
    else if (layout.bitsPerSample < 8)
        widenGrey(layout.bitsPerSample, packed, count, piece);
    else
        std::memcpy(piece, packed, count * sampleBytes);
    if (layout.minIsWhite)
        invert(piece, piece + count * sampleBytes);
    return true;
}

// Contiguous samples, one scanline a row. Rows whose pixels need converting are converted a piece
// at a time, so that no buffer holds more than the stored scanline.
bool readContiguous(TIFF* tiff, const Layout& layout, uint64_t budgetBytes, const Warnings& warnings, RowSink& sink)
{
    uint16_t* colormap[3] = {nullptr, nullptr, nullptr};
    if (layout.palette && !TIFFGetField(tiff, TIFFTAG_COLORMAP, &colormap[0], &colormap[1], &colormap[2]))
        return false;
    const std::optional<PaletteExpander> palette =
        layout.palette ? std::optional(PaletteExpander(layout.bitsPerSample, paletteEntries(layout, colormap)))
                       : std::nullopt;
    TiffScanlines scanlines(tiff, 0, layout.width, layout.height, layout.storedPixelBits(), budgetBytes);
    const std::unique_ptr<uint8_t[]> scanline = buffer(scanlines.scanlineBytes());
    const std::unique_ptr<uint8_t[]> piece = buffer(layout.direct() ? 0 : PIECE_PIXELS * PIECE_PIXEL_BYTES);
    if (!scanline || !piece)
        return false;
    for (uint32_t y = 0; y < layout.height; ++y) {
        if (!scanlines.read(y, scanline.get()) || warnings.count > 0)
            return false;
        if (layout.direct()) {
            sink.row(y, layout.width, scanline.get());
            continue;
        }
        for (uint32_t first = 0, count = 0; first < layout.width; first += count) {
            count = std::min(PIECE_PIXELS, layout.width - first);
            const uint8_t* packed = scanline.get() + size_t{first} * layout.storedPixelBits() / 8;
            if (!convertPiece(layout, palette, packed, count, piece.get()))
                return false;
            sink.pixels(y, first, 1, count, piece.get());
        }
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
    std::vector<TiffScanlines> scanlines;
    for (uint16_t sample = 0; sample < samples; ++sample)
        scanlines.emplace_back(planes[sample].get(), sample, layout.width, layout.height, layout.storedPixelBits(),
                               budgetBytes);
    const std::unique_ptr<uint8_t[]> scanline = buffer(scanlines.front().scanlineBytes());
    const std::unique_ptr<uint8_t[]> meshed = buffer(samples == 1 ? 0 : layout.rowBytes());
    if (!scanline || !meshed)
        return false;
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint16_t sample = 0; sample < samples; ++sample) {
            if (!scanlines[sample].read(y, scanline.get()) || warnings.count > 0)
                return false;
            if (samples > 1)
                copySamples(layout.width, sampleBytes, scanline.get(), 1, meshed.get() + sample * sampleBytes, samples);
        }
        sink.row(y, layout.width, samples == 1 ? scanline.get() : meshed.get());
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
    if (!layout || !codingBounded(planes.front().get()))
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
