/*
 * Writes TIFFs of many layouts with libtiff, converts each to FITS with Convert and compares the
 * FITS pixels with values computed from the same sample function that wrote the file. Each
 * TiffCase pairs a writer closure with its expected 16-bit values. packed lays out samples below 8
 * bits, widened maps them as the reader should, and writeTiles13Wide patches a written file to get
 * tiles libtiff will not write. A second test zeroes half of a fax strip and expects the
 * conversion to fail.
 */
#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tiffio.h>

#include <functional>

using ImageFiles::Bytes;

namespace {

// Sample (x, y) of a picture, at most 2^bits - 1.
using SampleAt = std::function<unsigned(uint32_t x, uint32_t y)>;

// Packs the samples of columns [left, left + columns) of every row, `bits` each, the first in the
// most significant bits, each row starting on a whole byte.
Bytes packed(uint32_t left, uint32_t columns, uint32_t top, uint32_t rows, unsigned bits, const SampleAt& sample,
             uint32_t width, uint32_t height)
{
    // Rows round up to whole bytes: 21 columns at 2 bits is 42 bits, so 6 bytes.
    const size_t rowBytes = (size_t{columns} * bits + 7) / 8;
    Bytes bytes(rowBytes * rows, 0);
    // Positions past the image's right or bottom edge stay zero, which pads tiles that overhang
    // the image.
    for (uint32_t r = 0; r < rows && top + r < height; ++r)
        for (uint32_t c = 0; c < columns && left + c < width; ++c) {
            // Bit offset of the sample from the start of the buffer.
            const size_t at = r * rowBytes * 8 + size_t{c} * bits;
            const unsigned value = sample(left + c, top + r);
            // Shifts the value so its top bit sits at bit `at % 8` from the most significant end.
            // For example, 2 bits at offset 2 give a shift of 4, so 3 becomes 0x30. With the 1, 2,
            // 4 and 8 bits used here, no sample crosses a byte.
            bytes[at / 8] = static_cast<uint8_t>(bytes[at / 8] | value << (8 - bits - at % 8));
        }
    return bytes;
}

// Row by row, left to right: the order in which the FITS pixels are compared.
std::vector<int16_t> valuesOf(uint32_t width, uint32_t height, const std::function<int(unsigned)>& rule,
                              const SampleAt& sample)
{
    std::vector<int16_t> values;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            values.push_back(static_cast<int16_t>(rule(sample(x, y))));
    return values;
}

// Grey below 8 bits is widened to 8 as PNG's is: 1 bit to 0 or 255, 2 bits times 85, 4 bits
// times 17; min-is-white is then inverted, as 8-bit min-is-white is.
std::function<int(unsigned)> widened(unsigned bits, bool minIsWhite)
{
    return [=](unsigned v) {
        // For example, 2 bits with value 2 give 2 x 255 / 3 = 170, and 1 bit gives 0 or 255.
        const int grey = static_cast<int>(v * 255 / ((1u << bits) - 1));
        return minIsWhite ? 255 - grey : grey;
    };
}

struct TiffCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::function<bool(const QString&)> write;
    std::vector<int16_t> values;
};

void PrintTo(const TiffCase& c, std::ostream* os)
{
    *os << c.name;
}

unsigned diagonal(uint32_t x, uint32_t y, unsigned bits)
{
    // Taken modulo 2^bits, so every value fits. With 1 bit it is (x + y) mod 2, a checkerboard.
    return (x * 7 + y * 3) % (1u << bits);
}

// The default width of 21 is not a multiple of 8, so 1-bit rows end part way through a byte. Five
// rows at 2 per strip leave a last strip of one row.
TiffCase greyStrips(const char* name, unsigned bits, uint16_t photometric, uint16_t compression = COMPRESSION_NONE,
                    uint32_t width = 21, uint32_t height = 5, uint32_t rowsPerStrip = 2)
{
    const SampleAt sample = [bits](uint32_t x, uint32_t y) { return diagonal(x, y, bits); };
    return {name, width, height,
            [=](const QString& path) {
                return ImageFiles::writeTiff(path, {{.width = width,
                                                     .height = height,
                                                     .bitsPerSample = static_cast<uint16_t>(bits),
                                                     .photometric = photometric,
                                                     .pixels = packed(0, width, 0, height, bits, sample, width, height),
                                                     .compression = compression,
                                                     .rowsPerStrip = rowsPerStrip}});
            },
            valuesOf(width, height, widened(bits, photometric == PHOTOMETRIC_MINISWHITE), sample)};
}

// A fax page: black runs of several lengths on white, as a scanner's min-is-white bits.
TiffCase faxPage(const char* name, uint16_t compression)
{
    constexpr uint32_t width = 100;
    constexpr uint32_t height = 6;
    // Row y has alternating runs of y + 1 pixels. Value 1 is black in min-is-white and widens to
    // 0.
    const SampleAt black = [](uint32_t x, uint32_t y) { return unsigned((x / (y + 1)) % 3 == 1); };
    return {name, width, height,
            [=](const QString& path) {
                return ImageFiles::writeTiff(path, {{.width = width,
                                                     .height = height,
                                                     .bitsPerSample = 1,
                                                     .photometric = PHOTOMETRIC_MINISWHITE,
                                                     .pixels = packed(0, width, 0, height, 1, black, width, height),
                                                     .compression = compression}});
            },
            valuesOf(width, height, widened(1, true), black)};
}

// libtiff writes tiles only in multiples of 16 pixels but reads narrower ones (with a warning): the
// file is written with 16-pixel tiles whose data is laid out for 13-pixel ones, and its tile width
// then set to 13. 20 pixels take two tiles across either way.
bool writeTiles13Wide(const QString& path, uint32_t width, uint32_t height, unsigned bits, const SampleAt& index,
                      const std::vector<uint16_t>& colormap)
{
    constexpr uint32_t narrow = 13;
    constexpr uint32_t tileLength = 16;
    std::vector<Bytes> tiles;
    // Tiles step 13 pixels across and 16 down. 20 x 17 gives left edges 0 and 13 and top edges 0
    // and 16, so four tiles, each with rows 13 pixels wide.
    for (uint32_t top = 0; top < height; top += tileLength)
        for (uint32_t left = 0; left < width; left += narrow)
            tiles.push_back(packed(left, narrow, top, tileLength, bits, index, width, height));
    if (!ImageFiles::writeTiff(path, {{.width = width,
                                       .height = height,
                                       .bitsPerSample = static_cast<uint16_t>(bits),
                                       .photometric = PHOTOMETRIC_PALETTE,
                                       .colormap = colormap,
                                       .tileWidth = 16,
                                       .tileLength = tileLength,
                                       .storedData = tiles}}))
        return false;
    // Read back so the TileWidth tag written as 16 can be changed in place.
    Bytes bytes = ImageFiles::readBytes(path);
    const auto little16 = [&](size_t at) { return size_t{bytes[at]} | size_t{bytes[at + 1]} << 8; };
    // Offset of the first directory, little-endian at bytes 4 to 7. The check on 'I' accepts only
    // little-endian files.
    const size_t directory = little16(4) | little16(6) << 16;
    if (bytes[0] != 'I' || directory + 2 > bytes.size())
        return false;
    // A directory is a 16-bit entry count, then 12-byte entries of tag, type, count and value.
    for (size_t entry = directory + 2, n = 0; n < little16(directory); ++n, entry += 12)
        if (little16(entry) == TIFFTAG_TILEWIDTH) {
            // The value field starts 8 bytes into the entry. Writing only its low byte turns 16
            // into 13, because the higher bytes of 16 are already zero.
            bytes[entry + 8] = narrow;
            return ImageFiles::writeBytes(path, bytes);
        }
    // No TileWidth entry was found.
    return false;
}

// Palette entry i is red (16 i + 1) << 8, so that its RGB8 sum is 16 i + 1.
TiffCase paletteTiles13Wide(const char* name, unsigned bits)
{
    constexpr uint32_t width = 20;
    constexpr uint32_t height = 17;
    const size_t entries = size_t{1} << bits;
    // Only the red table is filled; the green and blue tables stay 0.
    std::vector<uint16_t> colormap(3 * entries, 0);
    for (size_t i = 0; i < entries; ++i)
        colormap[i] = static_cast<uint16_t>((16 * i + 1) << 8);
    const SampleAt index = [bits](uint32_t x, uint32_t y) { return diagonal(x, y, bits); };
    return {name, width, height,
            [=](const QString& path) { return writeTiles13Wide(path, width, height, bits, index, colormap); },
            valuesOf(width, height, [](unsigned i) { return static_cast<int>(16 * i + 1); }, index)};
}

// 40 x 20 flat grey in JPEG-compressed 16 x 16 tiles, the last row of tiles cut by the image:
// its tiles are decoded only down to the image's last row.
TiffCase jpegTilesCutByTheImage()
{
    constexpr uint32_t width = 40;
    constexpr uint32_t height = 20;
    // 40 = 16 + 16 + 8 and 20 = 16 + 4, so the right column of tiles and the bottom row of tiles
    // both overhang the image.
    return {"JpegTilesCutByTheImage", width, height,
            [=](const QString& path) {
                return ImageFiles::writeTiff(path, {{.width = width,
                                                     .height = height,
                                                     .pixels = Bytes(width * height, 100),
                                                     .compression = COMPRESSION_JPEG,
                                                     .tileWidth = 16,
                                                     .tileLength = 16}});
            },
            std::vector<int16_t>(width * height, 100)};
}

// The names become the test names through the generator's lambda below.
const TiffCase TIFF_CASES[] = {
    greyStrips("Grey1Bit", 1, PHOTOMETRIC_MINISBLACK),
    greyStrips("Grey2Bit", 2, PHOTOMETRIC_MINISBLACK),
    greyStrips("Grey4BitLzw", 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW),
    greyStrips("MinIsWhite1Bit", 1, PHOTOMETRIC_MINISWHITE),
    greyStrips("MinIsWhite2BitDeflate", 2, PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE),
    greyStrips("MinIsWhite4Bit", 4, PHOTOMETRIC_MINISWHITE),
    // Enough one-row strips to cross the reader's own buffer several times.
    greyStrips("Grey8OneRowStrips", 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 999, 500, 1),
    faxPage("FaxGroup4", COMPRESSION_CCITTFAX4),
    faxPage("FaxGroup3", COMPRESSION_CCITTFAX3),
    faxPage("FaxModifiedHuffman", COMPRESSION_CCITTRLE),
    paletteTiles13Wide("Palette1BitTiles13Wide", 1),
    paletteTiles13Wide("Palette2BitTiles13Wide", 2),
    paletteTiles13Wide("Palette4BitTiles13Wide", 4),
    jpegTilesCutByTheImage(),
};

class TiffPixels : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffPixels, StoreExactValues)
{
    const TiffCase& c = GetParam();
    QTemporaryDir folder;
    const QString input = folder.filePath(QStringLiteral("a.tif"));
    const QString output = folder.filePath(QStringLiteral("out.fits"));
    ASSERT_TRUE(c.write(input));
    // Convert reports failure as false; the FITS is read only once it succeeds.
    ASSERT_TRUE(Convert(input, output));
    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->width, c.width);
    EXPECT_EQ(fits->height, c.height);
    EXPECT_EQ(fits->pixels, c.values);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffPixels, ::testing::ValuesIn(TIFF_CASES),
                         [](const ::testing::TestParamInfo<TiffCase>& info) { return info.param.name; });

// Fax data whose second half is overwritten: the codec fills the broken lines, so the file fails.
TEST(TiffDamage, OverwrittenFaxDataFails)
{
    // Fax pages have rowsPerStrip 0, so each is one strip and only strip 0 needs damaging.
    for (const uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTRLE}) {
        SCOPED_TRACE(compression);
        QTemporaryDir folder;
        const QString input = folder.filePath(QStringLiteral("a.tif"));
        ASSERT_TRUE(faxPage("", compression).write(input));
        TIFF* tiff = TIFFOpen(QFile::encodeName(input).constData(), "r");
        ASSERT_NE(tiff, nullptr);
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        // The offset and count are copied before TIFFClose, which frees the arrays these pointers
        // refer to.
        const bool found = TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) &&
                           TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
        const uint64_t offset = found ? offsets[0] : 0;
        const uint64_t count = found ? counts[0] : 0;
        TIFFClose(tiff);
        // Asserted only after TIFFClose, so a failure does not leave the handle open.
        ASSERT_TRUE(found);
        Bytes bytes = ImageFiles::readBytes(input);
        const auto at = [&](uint64_t position) { return bytes.begin() + static_cast<long>(position); };
        // Zeroes the second half of the strip, from offset + count / 2 up to its end.
        std::fill(at(offset + count / 2), at(offset + count), 0x00);
        ASSERT_TRUE(ImageFiles::writeBytes(input, bytes));
        EXPECT_FALSE(Convert(input, folder.filePath(QStringLiteral("out.fits"))));
    }
}

} // namespace
