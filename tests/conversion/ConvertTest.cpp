/*
 * Tests Convert, which reads an image file through the registered image loaders and writes a
 * 16-bit FITS file. Each test writes small inputs (RAW, the test bitmap format, PNG, TIFF, JPEG)
 * into its own temporary folder, converts them, and reads the FITS file back with readFits. The
 * table PIXEL_CASES drives one parameterised test. Each row is checked against its width, height
 * and every pixel value, or, when no values are listed, for a failed conversion that leaves no
 * output file. Further tests cover the FITS header layout, replacing and naming the output, alpha,
 * TIFF strip layouts, harmless flaws and JPEG rounding.
 */
#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"
#include "ImageLoader.h"
#include "RawImageRep.h"
#include "TestBitmapClass.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <functional>

using ImageFiles::Bytes;
using ImageFiles::samples16;

namespace {

// Fixture shared by the plain tests and both parameterised suites. Each test gets a fresh
// QTemporaryDir, which Qt removes when the fixture is destroyed, so no files carry over between
// tests.
class ConvertTest : public ::testing::Test {
protected:
    // Runs before a suite's first test. The loaders for RAW files and the test bitmap format must
    // be registered before Convert is called, or those inputs would find no reader.
    static void SetUpTestSuite()
    {
        ImageLoader::registerImageRepClass<RawImageRep>();
        ImageLoader::registerImageRepClass<TestBitmapClass>();
    }

    // All inputs and outputs go into the per-test folder, so fixed names such as "a.png" and
    // "out.fits" never meet a file left by another test.
    QString path(const QString& name) const { return folder.filePath(name); }

    QTemporaryDir folder;
};

// One row of PIXEL_CASES: how to write the input file and what the resulting FITS image must hold.
struct PixelCase {
    const char* name;
    // The file name's extension is part of the case. The two NEF rows differ only in the case of
    // their extension and expect different outcomes.
    const char* fileName;
    // Writes the input at the given path. A false result fails the test through ASSERT_TRUE before
    // Convert runs.
    std::function<bool(const QString&)> write;
    // Expected NAXIS1 and NAXIS2. These are left 0 in failing cases, where the test never reads
    // them.
    long width;
    long height;
    std::vector<int16_t> values; // empty: the conversion fails and writes nothing
};

// Makes gtest print the case's name when a case fails, instead of the struct's raw bytes.
void PrintTo(const PixelCase& c, std::ostream* os)
{
    *os << c.name;
}

// Captures the bytes by value, so the returned function still holds them when the test calls it
// long after the table was built.
std::function<bool(const QString&)> bytesFile(const Bytes& bytes)
{
    return [bytes](const QString& p) { return ImageFiles::writeBytes(p, bytes); };
}

// Builds a PNG writer whose height is derived from the row data, so callers give only the width.
std::function<bool(const QString&)> png(uint32_t width, int colorType, int bitDepth, const Bytes& rows,
                                         const Bytes& palette = {}, bool interlaced = false)
{
    return [=](const QString& p) {
        // Samples per pixel for each colour type. A palette image falls to the default of 1, since
        // each pixel is one index.
        const int channels = colorType == PNG_COLOR_TYPE_GRAY         ? 1
                             : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                             : colorType == PNG_COLOR_TYPE_RGB        ? 3
                             : colorType == PNG_COLOR_TYPE_RGBA       ? 4
                                                                      : 1;
        // Bytes per row, rounded up to whole bytes. For example, 3 grey pixels at 1 bit give (3 +
        // 7) / 8 = 1, and 2 RGB pixels at 16 bits give (2 * 3 * 16 + 7) / 8 = 12.
        const size_t rowBytes = (size_t{width} * channels * bitDepth + 7) / 8;
        // Height is the number of whole rows. For example, counting(9 * 9 * 3) is 243 bytes, and
        // at 27 bytes per row that gives 9 rows.
        return ImageFiles::writePng(p, width, static_cast<uint32_t>(rows.size() / rowBytes), colorType, bitDepth,
                                    rows, palette, interlaced);
    };
}

// Bytes 0, 1, 2, … (wrapping at 256), and the sums of each three of them.
Bytes counting(size_t n)
{
    Bytes bytes(n);
    // The cast wraps, so byte 256 is 0 again, byte 257 is 1, and so on.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Expected values for an 8-bit RGB picture built from counting(3 * pixels). Pixel 0 sums 0 + 1 + 2
// = 3, pixel 1 sums 3 + 4 + 5 = 12, and pixel 80 of the 9 x 9 case sums 240 + 241 + 242 = 723.
std::vector<int16_t> sumsOfThree(size_t pixels)
{
    const Bytes bytes = counting(3 * pixels);
    std::vector<int16_t> sums;
    for (size_t i = 0; i < pixels; ++i)
        sums.push_back(static_cast<int16_t>(bytes[3 * i] + bytes[3 * i + 1] + bytes[3 * i + 2]));
    return sums;
}

// Captures the page list by value for the same reason as bytesFile.
std::function<bool(const QString&)> tiff(std::vector<ImageFiles::TiffPage> pages)
{
    return [pages](const QString& p) { return ImageFiles::writeTiff(p, pages); };
}

// A one-pixel grey PNG whose image stream goes on with 256 MiB of deflated zeros and is then cut
// off: only a reader that stops at the last row gets the pixel.
Bytes pngCutOffAfterItsPixel()
{
    // The one row is the PNG filter-type byte 0 followed by the pixel 77. After that, the stream
    // inflates to 256 MiB of zeros that the 1 x 1 picture never needs.
    Bytes bytes = ImageFiles::png(1, 1, 8, PNG_COLOR_TYPE_GRAY, {}, ImageFiles::zlibWithZeros({0, 77}, 256u << 20));
    // Keeping only the first half cuts the zero stream and drops the chunks after it. A reader
    // that inflates to the end meets a truncated file, while one that stops after the only row
    // already holds 77.
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// 4 x 1 palette indices 1, 0, 5, 255 with a palette of two entries.
Bytes pngIndexBeyondPalette()
{
    // The PLTE chunk holds two RGB entries, so only indices 0 and 1 exist. Indices 5 and 255 point
    // past it, and the case expects the conversion to fail. The leading 0 in the data is the row's
    // filter byte.
    return ImageFiles::png(4, 1, 8, PNG_COLOR_TYPE_PALETTE, {{"PLTE", {100, 100, 100, 20, 20, 20}}},
                           ImageFiles::zlibCompressed({0, 1, 0, 5, 255}));
}

// A 64 x 64 grey JPEG-compressed TIFF whose one strip has an end-of-image marker written over
// its middle.
bool writeDamagedJpegTiff(const QString& path)
{
    // Fills the page with values 0 to 250 that change from pixel to pixel (i * 7919 % 251), rather
    // than a flat colour.
    Bytes noise(64 * 64);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 7919 % 251);
    if (!ImageFiles::writeTiff(path, {{.width = 64, .height = 64, .pixels = noise, .compression = COMPRESSION_JPEG}}))
        return false;
    // Reopens the finished file with libtiff only to learn where strip 0 starts and how many bytes
    // it holds.
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    const bool found = tiff && TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) &&
                       TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // Byte position halfway through the strip. For example, an offset of 300 and a count of 1000
    // give 300 + 500 = 800.
    const size_t middle = found ? static_cast<size_t>(offsets[0] + counts[0] / 2) : 0;
    if (tiff)
        TIFFClose(tiff);
    Bytes bytes = ImageFiles::readBytes(path);
    // Gives up when the tags could not be read or the two marker bytes would run past the end of
    // the file. The false result then fails the test's ASSERT.
    if (!found || middle + 2 > bytes.size())
        return false;
    // FF D9 is the JPEG end-of-image marker. Writing it into the strip's coded data makes the
    // decoder stop halfway through the strip.
    bytes[middle] = 0xFF;
    bytes[middle + 1] = 0xD9;
    return ImageFiles::writeBytes(path, bytes);
}

std::function<bool(const QString&)> progressiveJpeg(int scans)
{
    // A 16 x 16 grey picture of value 100, written in the given number of scans. The table expects
    // 6 scans to convert and 127 to fail.
    return [scans](const QString& p) { return ImageFiles::writeProgressiveJpeg(p, 16, 16, Bytes(256, 100), scans); };
}

// Sample s of pixel i of a planar 16-bit RGB picture is 1000 * s + i; the mean is 1000 + i.
Bytes planarRgb16(size_t pixels)
{
    // Stores plane 0 whole, then plane 1, then plane 2, each sample low byte first. Pixel 5, for
    // example, holds 5, 1005 and 2005, whose mean is 1005. For 20 x 18 pixels the largest sample
    // is 2000 + 359 = 2359.
    Bytes bytes;
    for (uint16_t s = 0; s < 3; ++s)
        for (size_t i = 0; i < pixels; ++i) {
            const auto v = static_cast<uint16_t>(1000 * s + i);
            bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
    return bytes;
}

// Arithmetic sequence of n values. For example, counted(360, 1000, 1) gives 1000 to 1359, the
// means that planarRgb16(360) produces.
std::vector<int16_t> counted(size_t n, int start, int step)
{
    std::vector<int16_t> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = static_cast<int16_t>(start + step * static_cast<int>(i));
    return values;
}

// Widens each byte to int16 unchanged, which is the expected value for 8-bit grey pixels.
std::vector<int16_t> bytesAsValues(const Bytes& bytes)
{
    return std::vector<int16_t>(bytes.begin(), bytes.end());
}

// Column c of a 1-bit picture 20 wide: bit set in every third column.
Bytes everyThirdBit(uint32_t width, uint32_t height)
{
    // Each row is padded to whole bytes: width 20 gives 3 bytes, with the last 4 bits unused.
    const size_t rowBytes = (width + 7) / 8;
    Bytes bytes(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; x += 3)
            bytes[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return bytes;
}

// The expected values matching everyThirdBit: set in columns where x % 3 == 0, unset elsewhere.
std::vector<int16_t> everyThirdValue(uint32_t width, uint32_t height, int16_t set, int16_t unset)
{
    std::vector<int16_t> values;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            values.push_back(x % 3 == 0 ? set : unset);
    return values;
}

// 2000 divides by 8, 4 and 2, so the large bit-packed pictures have no row padding. At 1 bit, a
// row is 250 bytes and LARGE_SIDE * LARGE_SIDE / 8 bytes is exactly 2000 rows.
constexpr uint32_t LARGE_SIDE = 2000;
// Two RGB entries: entry 0 sums 1 + 2 + 3 = 6 and entry 1 sums 600. All-zero indices therefore
// expect 6 everywhere.
const Bytes LARGE_PALETTE = {1, 2, 3, 200, 200, 200};

// Bits per pixel decide the rule: 8 and 16 as they are, 24 and 32 the sum of three bytes, 48 the
// mean of three samples rounded down; values above 32767 stored as 32767; no rule means no file.
const PixelCase PIXEL_CASES[] = {
    {"Raw1GreyBytes", "a.raw", bytesFile(ImageFiles::raw("RAW1", 2, 1, {10, 20})), 2, 1, {10, 20}},
    {"Raw2LittleEndianSample", "a.raw", bytesFile(ImageFiles::raw("RAW2", 1, 1, {1, 2})), 1, 1, {513}},
    {"Raw3SumOfRgb", "a.raw", bytesFile(ImageFiles::raw("RAW3", 1, 1, {10, 20, 30})), 1, 1, {60}},
    {"Grey8RowPaddingSkipped", "a.bin",
     bytesFile(TestBitmapClass::file(3, 2, 8, 4, {1, 2, 3, 99, 4, 5, 6, 99})), 3, 2, {1, 2, 3, 4, 5, 6}},
    {"Png8Grey", "a.png", png(2, PNG_COLOR_TYPE_GRAY, 8, {0, 255}), 2, 1, {0, 255}},
    {"Png16GreyAbove32767Clipped", "a.png", png(3, PNG_COLOR_TYPE_GRAY, 16, samples16({40000, 1000, 65535}, true)),
     3, 1, {32767, 1000, 32767}},
    // Grey+alpha: the grey sample, alpha ignored.
    {"PngGreyAlpha8TakesTheGrey", "a.png", png(2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {1, 255, 200, 0}), 2, 1, {1, 200}},
    {"PngGreyAlpha16TakesTheGrey", "a.png", png(2, PNG_COLOR_TYPE_GRAY_ALPHA, 16, samples16({1000, 65535, 7, 0}, true)),
     2, 1, {1000, 7}},
    {"Png24Sum", "a.png", png(2, PNG_COLOR_TYPE_RGB, 8, {255, 255, 255, 1, 2, 3}), 2, 1, {765, 6}},
    {"Png32SumIgnoresFourthByte", "a.png", png(2, PNG_COLOR_TYPE_RGBA, 8, {255, 255, 255, 0, 1, 2, 3, 255}), 2, 1,
     {765, 6}},
    {"Png48MeanRoundedDown", "a.png",
     png(3, PNG_COLOR_TYPE_RGB, 16, samples16({3, 4, 5, 1, 1, 0, 65535, 65535, 65535}, true)), 3, 1, {4, 0, 32767}},
    {"PngPaletteAsRgb8", "a.png", png(2, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {0, 0, 0, 100, 50, 25}), 2, 1, {175, 0}},
    // 9 x 9: every one of the seven passes holds pixels, at its own column step.
    {"PngInterlacedEveryPixelInPlace", "a.png", png(9, PNG_COLOR_TYPE_RGB, 8, counting(9 * 9 * 3), {}, true), 9, 9,
     sumsOfThree(9 * 9)},
    {"PngGrey1BitWidenedTo8", "a.png", png(3, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}), 3, 1, {255, 0, 255}},
    {"Png64HasNoRule", "a.png", png(1, PNG_COLOR_TYPE_RGBA, 16, samples16({1, 2, 3, 4}, true)), 0, 0, {}},
    {"OneBitHasNoRule", "a.bin", bytesFile(TestBitmapClass::file(8, 1, 1, 1, {0xFF})), 0, 0, {}},
    {"Tiff8Grey", "a.tif", tiff({{.width = 2, .pixels = {7, 9}}}), 2, 1, {7, 9}},
    {"Tiff16Grey", "a.tif", tiff({{.width = 2, .bitsPerSample = 16, .pixels = samples16({40000, 300})}}), 2, 1,
     {32767, 300}},
    {"TiffMinIsWhiteInverted", "a.tif", tiff({{.width = 2, .photometric = PHOTOMETRIC_MINISWHITE, .pixels = {0, 255}}}),
     2, 1, {255, 0}},
    {"TiffMinIsWhitePlanarInverted", "a.tif",
     tiff({{.width = 2, .photometric = PHOTOMETRIC_MINISWHITE, .planar = true, .pixels = {0, 200}}}), 2, 1, {255, 55}},
    {"TiffMinIsWhitePlanar16Inverted", "a.tif",
     tiff({{.width = 2, .bitsPerSample = 16, .photometric = PHOTOMETRIC_MINISWHITE, .planar = true,
            .pixels = samples16({65535, 65000})}}),
     2, 1, {0, 535}},
    {"Tiff24Sum", "a.tif",
     tiff({{.samplesPerPixel = 3, .photometric = PHOTOMETRIC_RGB, .pixels = {100, 100, 100}}}), 1, 1, {300}},
    {"Tiff48Mean", "a.tif",
     tiff({{.bitsPerSample = 16, .samplesPerPixel = 3, .photometric = PHOTOMETRIC_RGB, .pixels = samples16({3, 4, 5})}}),
     1, 1, {4}},
    {"TiffPlanar48Meshed", "a.tif",
     tiff({{.width = 2,
            .bitsPerSample = 16,
            .samplesPerPixel = 3,
            .photometric = PHOTOMETRIC_RGB,
            .planar = true,
            .pixels = samples16({3, 30, 4, 40, 5, 50})}}),
     2, 1, {4, 40}},
    {"TiffGreyAlpha8TakesTheGrey", "a.tif", tiff({{.width = 2, .samplesPerPixel = 2, .pixels = {9, 255, 200, 0}}}), 2, 1,
     {9, 200}},
    {"TiffGreyAlpha16PlanarTakesTheGrey", "a.tif",
     tiff({{.width = 2, .bitsPerSample = 16, .samplesPerPixel = 2, .planar = true, .pixels = samples16({1000, 7, 65535, 0})}}),
     2, 1, {1000, 7}},
    {"TiffPaletteAsRgb8", "a.tif",
     tiff({{.width = 2,
            .bitsPerSample = 1,
            .photometric = PHOTOMETRIC_PALETTE,
            .pixels = {0b01000000},
            .colormap = {0, 0xFF00, 0, 0x0100, 0, 0x0200}}}),
     2, 1, {0, 255 + 1 + 2}},
    {"TiffFirstPageOnly", "a.tif", tiff({{.width = 1, .pixels = {11}}, {.width = 2, .pixels = {22, 33}}}), 1, 1, {11}},
    {"Tiff64HasNoRule", "a.tif",
     tiff({{.bitsPerSample = 16, .samplesPerPixel = 4, .photometric = PHOTOMETRIC_RGB, .pixels = samples16({1, 2, 3, 4})}}),
     0, 0, {}},
    // The file's cost follows its pixels, and damage fails the conversion.
    {"PngStopsAtItsLastRow", "a.png", bytesFile(pngCutOffAfterItsPixel()), 1, 1, {77}},
    {"PngPaletteIndexBeyondThePalette", "a.png", bytesFile(pngIndexBeyondPalette()), 0, 0, {}},
    {"JpegScansBeyondTheCap", "a.jpg", progressiveJpeg(127), 0, 0, {}},
    {"JpegProgressive", "a.jpg", progressiveJpeg(6), 16, 16, std::vector<int16_t>(256, 100)},
    {"TiffJpegStripDamaged", "a.tif", writeDamagedJpegTiff, 0, 0, {}},
    // Valid files that hold many pixels in few bytes.
    {"PngGrey1BitLarge", "a.png", png(LARGE_SIDE, PNG_COLOR_TYPE_GRAY, 1, Bytes(LARGE_SIDE * LARGE_SIDE / 8, 0)),
     LARGE_SIDE, LARGE_SIDE, std::vector<int16_t>(LARGE_SIDE * LARGE_SIDE, 0)},
    {"PngPalette1BitLarge", "a.png",
     png(LARGE_SIDE, PNG_COLOR_TYPE_PALETTE, 1, Bytes(LARGE_SIDE * LARGE_SIDE / 8, 0), LARGE_PALETTE), LARGE_SIDE,
     LARGE_SIDE, std::vector<int16_t>(LARGE_SIDE * LARGE_SIDE, 6)},
    {"PngPalette2BitLarge", "a.png",
     png(LARGE_SIDE, PNG_COLOR_TYPE_PALETTE, 2, Bytes(LARGE_SIDE * LARGE_SIDE / 4, 0), LARGE_PALETTE), LARGE_SIDE,
     LARGE_SIDE, std::vector<int16_t>(LARGE_SIDE * LARGE_SIDE, 6)},
    {"PngPalette4BitLarge", "a.png",
     png(LARGE_SIDE, PNG_COLOR_TYPE_PALETTE, 4, Bytes(LARGE_SIDE * LARGE_SIDE / 2, 0), LARGE_PALETTE), LARGE_SIDE,
     LARGE_SIDE, std::vector<int16_t>(LARGE_SIDE * LARGE_SIDE, 6)},
    {"JpegDenseSamplingLarge", "a.jpg",
     [](const QString& p) { return ImageFiles::writeDenseJpeg(p, 2048, 2048, Bytes(2048 * 2048 * 3, 0)); }, 2048, 2048,
     std::vector<int16_t>(2048 * 2048, 0)},
    {"TiffLzwLarge", "a.tif",
     tiff({{.width = 3000, .height = 3000, .pixels = Bytes(3000 * 3000, 0), .compression = COMPRESSION_LZW}}), 3000,
     3000, std::vector<int16_t>(3000 * 3000, 0)},
    // Tiles of 16 x 16, the last column and row of tiles only partly in the picture.
    {"TiffTiledGrey8", "a.tif",
     tiff({{.width = 40, .height = 20, .pixels = counting(800), .tileWidth = 16, .tileLength = 16}}), 40, 20,
     bytesAsValues(counting(800))},
    {"TiffTiledDeflatePlanar48", "a.tif",
     tiff({{.width = 20,
            .height = 18,
            .bitsPerSample = 16,
            .samplesPerPixel = 3,
            .photometric = PHOTOMETRIC_RGB,
            .planar = true,
            .pixels = planarRgb16(20 * 18),
            .compression = COMPRESSION_ADOBE_DEFLATE,
            .tileWidth = 16,
            .tileLength = 16}}),
     20, 18, counted(20 * 18, 1000, 1)},
    {"TiffTiledPalette1Bit", "a.tif",
     tiff({{.width = 20,
            .height = 17,
            .bitsPerSample = 1,
            .photometric = PHOTOMETRIC_PALETTE,
            .pixels = everyThirdBit(20, 17),
            .colormap = {0x0100, 0xFF00, 0x0200, 0xFF00, 0x0300, 0xFF00},
            .tileWidth = 16,
            .tileLength = 16}}),
     20, 17, everyThirdValue(20, 17, 765, 6)},
    {"TiffPlanarPalette", "a.tif",
     tiff({{.width = 3,
            .bitsPerSample = 2,
            .photometric = PHOTOMETRIC_PALETTE,
            .planar = true,
            .pixels = {0b00011011},
            .colormap = {0x0100, 0x0200, 0x0300, 0x0400, 0, 0, 0, 0, 0, 0, 0, 0}}}),
     3, 1, {1, 2, 3}},
    {"UpperCaseNefReadFromBytes", "a.NEF", bytesFile(ImageFiles::raw("RAW1", 1, 1, {42})), 1, 1, {42}},
    {"LowerCaseNefGoesToCameraRawDecoder", "a.nef", bytesFile(ImageFiles::raw("RAW1", 1, 1, {42})), 0, 0, {}},
};

// Runs the single test below once for each row of PIXEL_CASES.
class ConvertPixels : public ConvertTest, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(ConvertPixels, StoresTheRuleValues)
{
    const PixelCase& c = GetParam();
    // The input is named after the case's fileName, so its extension takes part in choosing the
    // loader.
    const QString input = path(QString::fromLatin1(c.fileName));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(c.write(input));

    const bool converted = Convert(input, output);
    // An empty values list means failure is expected. Convert must both report it and leave no
    // output file behind, not even a partial one.
    if (c.values.empty()) {
        EXPECT_FALSE(converted);
        EXPECT_FALSE(QFile::exists(output));
        return;
    }
    ASSERT_TRUE(converted);
    // readFits gives no value when the output cannot be read as a FITS image.
    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->width, c.width);
    EXPECT_EQ(fits->height, c.height);
    // Compares every pixel in row order, which also checks the pixel count.
    EXPECT_EQ(fits->pixels, c.values);
}

// The generator names each instance by the case's name field. gtest requires these names to be
// unique and to use only letters, digits and underscores, which all names in the table do.
INSTANTIATE_TEST_SUITE_P(BitsPerPixel, ConvertPixels, ::testing::ValuesIn(PIXEL_CASES),
                         [](const ::testing::TestParamInfo<PixelCase>& info) { return info.param.name; });

// A 3 x 2 RAW2 picture of 16-bit samples. The sample 32768 must be stored as 32767.
TEST_F(ConvertTest, WritesOnePrimaryImageWithBitpix16AndNoScaling)
{
    const QString input = path(QStringLiteral("a.raw"));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW2", 3, 2, samples16({0, 1, 2, 32767, 32768, 9}))));
    ASSERT_TRUE(Convert(input, output));

    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    // Exactly one header and data unit, with no extensions after it.
    EXPECT_EQ(fits->hduCount, 1);
    std::vector<std::string> names;
    for (const auto& [name, value] : fits->cards)
        names.push_back(name);
    // The header keywords must appear in exactly this order, ending in two COMMENT cards.
    EXPECT_EQ(names, (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "COMMENT",
                                               "COMMENT"}));
    // BITPIX is 16, and NAXIS1 and NAXIS2 are the width 3 and height 2.
    EXPECT_EQ(fits->cards[1].second, "16");
    EXPECT_EQ(fits->cards[3].second, "3");
    EXPECT_EQ(fits->cards[4].second, "2");
    // Eight 80-byte cards take 640 bytes and six 2-byte pixels take 12 bytes. Each fits in one
    // 2880-byte block, which gives the file size checked next.
    EXPECT_EQ(fits->pixels, (std::vector<int16_t>{0, 1, 2, 32767, 32767, 9}));
    // Primary unit padded to whole 2880-byte blocks: one header block, one data block.
    EXPECT_EQ(QFileInfo(output).size(), 2 * 2880);
}

TEST_F(ConvertTest, ReplacesAnExistingOutput)
{
    const QString input = path(QStringLiteral("a.raw"));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW1", 1, 1, {5})));
    // Fills the output path with 100 bytes of 'x' first. The conversion must still succeed and
    // leave a readable FITS file holding the new pixel.
    ASSERT_TRUE(ImageFiles::writeBytes(output, Bytes(100, 'x')));
    ASSERT_TRUE(Convert(input, output));
    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->pixels, std::vector<int16_t>{5});
}

TEST_F(ConvertTest, OutputPathsThatCannotBeWrittenFail)
{
    const QString input = path(QStringLiteral("a.raw"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW1", 1, 1, {5})));
    // Checks a name with a non-ASCII character and a path inside a folder that does not exist.
    // Both must fail without creating the file.
    for (const QString& output : {path(QStringLiteral("stjärna.fits")), path(QStringLiteral("missing/out.fits"))}) {
        SCOPED_TRACE(output.toStdString());
        EXPECT_FALSE(Convert(input, output));
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST_F(ConvertTest, OutputNamesAreTakenLiterally)
{
    const QString input = path(QStringLiteral("a.raw"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW1", 1, 1, {5})));
    const struct {
        const char* name;
        bool existing;
    } cases[] = {
        {"out.fits[compress]", false},
        {"out.fits[compress]", true},
        {"out[1].fits", true},
        {"mem://out.fits", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.existing ? " over an existing file" : ""));
        const QString output = path(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(output).path()));
        if (c.existing) {
            ASSERT_TRUE(ImageFiles::writeBytes(output, Bytes(100, 'x')));
        }
        ASSERT_TRUE(Convert(input, output));
        // Read back under a plain name, since the reader parses names too.
        const QString plain = path(QStringLiteral("plain.fits"));
        // QFile::copy does not overwrite an existing target, which is why both files are removed
        // at the end of each round.
        ASSERT_TRUE(QFile::copy(output, plain));
        const std::optional<FitsImage> fits = readFits(plain);
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->pixels, std::vector<int16_t>{5});
        ASSERT_TRUE(QFile::remove(plain));
        // Removing the output lets the next case start without an existing file unless it writes
        // one itself.
        ASSERT_TRUE(QFile::remove(output));
    }
}

// Layouts that differ only in alpha give the same FITS file, byte for byte.
TEST_F(ConvertTest, GreyAlphaGivesTheFileOfItsGrey)
{
    // 5 x 3 gives 15 pixels, enough to vary the grey and alpha values independently.
    constexpr uint32_t width = 5;
    constexpr uint32_t height = 3;
    for (const int bitDepth : {8, 16}) {
        SCOPED_TRACE(bitDepth);
        // One byte per sample at 8 bits, two at 16 bits.
        const size_t sampleBytes = static_cast<size_t>(bitDepth / 8);
        Bytes grey;
        Bytes greyAlpha;
        for (uint32_t i = 0; i < width * height; ++i) {
            // The grey values vary across pixels. At 16 bits, 4099 * 14 = 57386 exceeds 32767, so
            // clipping is exercised too; at 8 bits, 37 * 14 = 518 wraps to 6.
            const Bytes sample = sampleBytes == 1 ? Bytes{uint8_t(37 * i)} : samples16({uint16_t(4099 * i)}, true);
            // Alpha also differs per pixel, so any use of alpha in the conversion would change the
            // output bytes.
            const Bytes alpha = sampleBytes == 1 ? Bytes{uint8_t(255 - 11 * i)} : samples16({uint16_t(7 * i)}, true);
            grey.insert(grey.end(), sample.begin(), sample.end());
            greyAlpha.insert(greyAlpha.end(), sample.begin(), sample.end());
            greyAlpha.insert(greyAlpha.end(), alpha.begin(), alpha.end());
        }
        const QString greyPng = path(QStringLiteral("grey.png"));
        const QString greyAlphaPng = path(QStringLiteral("grey-alpha.png"));
        ASSERT_TRUE(ImageFiles::writePng(greyPng, width, height, PNG_COLOR_TYPE_GRAY, bitDepth, grey));
        ASSERT_TRUE(ImageFiles::writePng(greyAlphaPng, width, height, PNG_COLOR_TYPE_GRAY_ALPHA, bitDepth, greyAlpha));
        ASSERT_TRUE(Convert(greyPng, path(QStringLiteral("grey.fits"))));
        ASSERT_TRUE(Convert(greyAlphaPng, path(QStringLiteral("grey-alpha.fits"))));
        // Compares the whole files, header included, not only the pixels.
        const Bytes expected = ImageFiles::readBytes(path(QStringLiteral("grey.fits")));
        // Without this check, two empty outputs would compare equal and pass.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(ImageFiles::readBytes(path(QStringLiteral("grey-alpha.fits"))), expected);
    }
}

// One way of storing the TIFF used by GivesTheSameValues: planar or contiguous samples, the
// compression, and the strip height.
struct TiffStorageCase {
    const char* name;
    bool planar;
    uint16_t compression;
    uint32_t rowsPerStrip;
};

void PrintTo(const TiffStorageCase& c, std::ostream* os)
{
    *os << c.name;
}

// The same 16-bit RGB picture stored in every way the strips can hold it.
const TiffStorageCase TIFF_STORAGE_CASES[] = {
    {"ContiguousNone", false, COMPRESSION_NONE, 0},
    {"ContiguousLzwTwoRowStrips", false, COMPRESSION_LZW, 2},
    {"ContiguousDeflateOneStrip", false, COMPRESSION_ADOBE_DEFLATE, 0},
    {"PlanarNoneOneStrip", true, COMPRESSION_NONE, 0},
    {"PlanarNoneTwoRowStrips", true, COMPRESSION_NONE, 2},
    {"PlanarLzwOneRowStrips", true, COMPRESSION_LZW, 1},
    {"PlanarLzwTwoRowStrips", true, COMPRESSION_LZW, 2},
    {"PlanarLzwOneStrip", true, COMPRESSION_LZW, 0},
    {"PlanarDeflateTwoRowStrips", true, COMPRESSION_ADOBE_DEFLATE, 2},
    {"PlanarDeflateOneStrip", true, COMPRESSION_ADOBE_DEFLATE, 0},
};

// Runs GivesTheSameValues once for each row of TIFF_STORAGE_CASES.
class ConvertTiffStorage : public ConvertTest, public ::testing::WithParamInterface<TiffStorageCase> {};

TEST_P(ConvertTiffStorage, GivesTheSameValues)
{
    const TiffStorageCase& c = GetParam();
    constexpr uint32_t width = 3;
    constexpr uint32_t height = 5;
    // Sample s of pixel i is 1000 * s + 3 * i; the mean of the three is 1000 + 3 * i.
    std::vector<uint16_t> samples;
    std::vector<int16_t> expected;
    // Expected means run from 1000 for pixel 0 to 1042 for pixel 14.
    for (uint32_t i = 0; i < width * height; ++i)
        expected.push_back(static_cast<int16_t>(1000 + 3 * i));
    // Builds the samples plane by plane first; the next loop moves them into the page's layout.
    for (uint32_t s = 0; s < 3; ++s)
        for (uint32_t i = 0; i < width * height; ++i)
            samples.push_back(static_cast<uint16_t>(1000 * s + 3 * i));
    std::vector<uint16_t> ordered(samples.size());
    for (uint32_t s = 0; s < 3; ++s)
        for (uint32_t i = 0; i < width * height; ++i)
            ordered[c.planar ? s * width * height + i : 3 * i + s] = samples[s * width * height + i];
    Bytes pixels;
    // Writes each 16-bit sample low byte first.
    for (const uint16_t v : ordered)
        pixels.insert(pixels.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});

    const QString input = path(QStringLiteral("a.tif"));
    const QString output = path(QStringLiteral("out.fits"));
    // With rowsPerStrip 2, the 5 rows form strips of 2, 2 and 1 rows, and a planar page has that
    // set of strips for each of its three planes.
    ASSERT_TRUE(ImageFiles::writeTiff(input, {{.width = width,
                                               .height = height,
                                               .bitsPerSample = 16,
                                               .samplesPerPixel = 3,
                                               .photometric = PHOTOMETRIC_RGB,
                                               .planar = c.planar,
                                               .pixels = pixels,
                                               .compression = c.compression,
                                               .rowsPerStrip = c.rowsPerStrip}}));
    ASSERT_TRUE(Convert(input, output));
    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(Strips, ConvertTiffStorage, ::testing::ValuesIn(TIFF_STORAGE_CASES),
                         [](const ::testing::TestParamInfo<TiffStorageCase>& info) { return info.param.name; });

// Flaws that leave every pixel intact: the picture is converted as if they were absent.
TEST_F(ConvertTest, HarmlessFlawsAreReadPast)
{
    // The clean file's path is reused by every case; each round rewrites it before deriving the
    // flawed copy.
    const QString clean = path(QStringLiteral("clean"));
    const struct {
        const char* name;
        std::function<bool(const QString&)> writeClean;
        std::function<Bytes(const Bytes&)> flaw;
    } cases[] = {
        {"PNG with a malformed ICC profile chunk",
         [](const QString& p) { return ImageFiles::writePng(p, 2, 2, PNG_COLOR_TYPE_GRAY, 8, {10, 20, 30, 40}); },
         [](const Bytes& png) {
             // iCCP payload: the profile name "icc", its terminating 0, compression method 0, then
             // deflated data. Forty 'p' bytes are not a valid ICC profile.
             Bytes iccp = {'i', 'c', 'c', 0, 0};
             const Bytes profile = ImageFiles::zlibCompressed(Bytes(40, 'p'));
             iccp.insert(iccp.end(), profile.begin(), profile.end());
             return ImageFiles::withPngChunk(png, "iCCP", iccp);
         }},
        {"JPEG with zero padding before its end marker",
         [](const QString& p) { return ImageFiles::writeJpeg(p, 16, 16, 3, Bytes(16 * 16 * 3, 90)); },
         [](const Bytes& jpeg) {
             // Drops the final two bytes, the FF D9 end marker, then appends four zero bytes and
             // the marker again.
             Bytes bytes(jpeg.begin(), jpeg.end() - 2);
             bytes.insert(bytes.end(), {0, 0, 0, 0, 0xFF, 0xD9});
             return bytes;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString flawed = path(QStringLiteral("flawed"));
        ASSERT_TRUE(c.writeClean(clean));
        // The flawed file is built from the bytes just written for the clean one, so the two
        // inputs differ only by the flaw.
        ASSERT_TRUE(ImageFiles::writeBytes(flawed, c.flaw(ImageFiles::readBytes(clean))));
        ASSERT_TRUE(Convert(clean, path(QStringLiteral("clean.fits"))));
        ASSERT_TRUE(Convert(flawed, path(QStringLiteral("flawed.fits"))));
        const Bytes expected = ImageFiles::readBytes(path(QStringLiteral("clean.fits")));
        EXPECT_FALSE(expected.empty());
        // The two outputs must be byte-for-byte equal, header included.
        EXPECT_EQ(ImageFiles::readBytes(path(QStringLiteral("flawed.fits"))), expected);
    }
}

// Uniform 8 x 8 pictures. Grey 100 must stay within 1 of 100, and RGB of 50 per channel must stay
// within 3 of the sum 150. The tolerance equals the number of components, one unit per summed
// sample.
TEST_F(ConvertTest, JpegKeepsItsValuesWithinCompressionError)
{
    struct JpegCase {
        int components;
        Bytes pixels;
        int expected;
    };
    for (const JpegCase& c : {JpegCase{1, Bytes(64, 100), 100}, JpegCase{3, Bytes(3 * 64, 50), 150}}) {
        SCOPED_TRACE(c.components);
        const QString input = path(QStringLiteral("a.jpg"));
        const QString output = path(QStringLiteral("out.fits"));
        ASSERT_TRUE(ImageFiles::writeJpeg(input, 8, 8, c.components, c.pixels));
        ASSERT_TRUE(Convert(input, output));
        const std::optional<FitsImage> fits = readFits(output);
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->width, 8);
        EXPECT_EQ(fits->height, 8);
        for (const int16_t value : fits->pixels)
            EXPECT_NEAR(value, c.expected, c.components);
    }
}

} // namespace
