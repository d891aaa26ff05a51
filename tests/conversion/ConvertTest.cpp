#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"
#include "ImageLoader.h"
#include "RawImageRep.h"
#include "TestBitmapClass.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <functional>

using ImageFiles::Bytes;
using ImageFiles::samples16;

namespace {

class ConvertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ImageLoader::registerImageRepClass<RawImageRep>();
        ImageLoader::registerImageRepClass<TestBitmapClass>();
    }

    QString path(const QString& name) const { return folder.filePath(name); }

    QTemporaryDir folder;
};

struct PixelCase {
    const char* name;
    const char* fileName;
    std::function<bool(const QString&)> write;
    long width;
    long height;
    std::vector<int16_t> values; // empty: the conversion fails and writes nothing
};

void PrintTo(const PixelCase& c, std::ostream* os)
{
    *os << c.name;
}

std::function<bool(const QString&)> bytesFile(const Bytes& bytes)
{
    return [bytes](const QString& p) { return ImageFiles::writeBytes(p, bytes); };
}

std::function<bool(const QString&)> png(uint32_t width, int colorType, int bitDepth, const Bytes& rows,
                                         const Bytes& palette = {})
{
    return [=](const QString& p) {
        const int channels = colorType == PNG_COLOR_TYPE_GRAY         ? 1
                             : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                             : colorType == PNG_COLOR_TYPE_RGB        ? 3
                             : colorType == PNG_COLOR_TYPE_RGBA       ? 4
                                                                      : 1;
        const size_t rowBytes = (size_t{width} * channels * bitDepth + 7) / 8;
        return ImageFiles::writePng(p, width, static_cast<uint32_t>(rows.size() / rowBytes), colorType, bitDepth,
                                    rows, palette);
    };
}

std::function<bool(const QString&)> tiff(std::vector<ImageFiles::TiffPage> pages)
{
    return [pages](const QString& p) { return ImageFiles::writeTiff(p, pages); };
}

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
    {"PngGreyAlpha8ReadAsOneSample", "a.png", png(1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {1, 2}), 1, 1, {513}},
    {"Png24Sum", "a.png", png(2, PNG_COLOR_TYPE_RGB, 8, {255, 255, 255, 1, 2, 3}), 2, 1, {765, 6}},
    {"Png32SumIgnoresFourthByte", "a.png", png(2, PNG_COLOR_TYPE_RGBA, 8, {255, 255, 255, 0, 1, 2, 3, 255}), 2, 1,
     {765, 6}},
    {"Png48MeanRoundedDown", "a.png",
     png(3, PNG_COLOR_TYPE_RGB, 16, samples16({3, 4, 5, 1, 1, 0, 65535, 65535, 65535}, true)), 3, 1, {4, 0, 32767}},
    {"PngPaletteAsRgb8", "a.png", png(2, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {0, 0, 0, 100, 50, 25}), 2, 1, {175, 0}},
    {"PngGrey1BitWidenedTo8", "a.png", png(3, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}), 3, 1, {255, 0, 255}},
    {"Png64HasNoRule", "a.png", png(1, PNG_COLOR_TYPE_RGBA, 16, samples16({1, 2, 3, 4}, true)), 0, 0, {}},
    {"OneBitHasNoRule", "a.bin", bytesFile(TestBitmapClass::file(8, 1, 1, 1, {0xFF})), 0, 0, {}},
    {"Tiff8Grey", "a.tif", tiff({{.width = 2, .pixels = {7, 9}}}), 2, 1, {7, 9}},
    {"Tiff16Grey", "a.tif", tiff({{.width = 2, .bitsPerSample = 16, .pixels = samples16({40000, 300})}}), 2, 1,
     {32767, 300}},
    {"TiffMinIsWhiteInverted", "a.tif", tiff({{.width = 2, .photometric = PHOTOMETRIC_MINISWHITE, .pixels = {0, 255}}}),
     2, 1, {255, 0}},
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
    {"UpperCaseNefReadFromBytes", "a.NEF", bytesFile(ImageFiles::raw("RAW1", 1, 1, {42})), 1, 1, {42}},
    {"LowerCaseNefGoesToCameraRawDecoder", "a.nef", bytesFile(ImageFiles::raw("RAW1", 1, 1, {42})), 0, 0, {}},
};

class ConvertPixels : public ConvertTest, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(ConvertPixels, StoresTheRuleValues)
{
    const PixelCase& c = GetParam();
    const QString input = path(QString::fromLatin1(c.fileName));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(c.write(input));

    const bool converted = Convert(input, output);
    if (c.values.empty()) {
        EXPECT_FALSE(converted);
        EXPECT_FALSE(QFile::exists(output));
        return;
    }
    ASSERT_TRUE(converted);
    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->width, c.width);
    EXPECT_EQ(fits->height, c.height);
    EXPECT_EQ(fits->pixels, c.values);
}

INSTANTIATE_TEST_SUITE_P(BitsPerPixel, ConvertPixels, ::testing::ValuesIn(PIXEL_CASES),
                         [](const ::testing::TestParamInfo<PixelCase>& info) { return info.param.name; });

TEST_F(ConvertTest, WritesOnePrimaryImageWithBitpix16AndNoScaling)
{
    const QString input = path(QStringLiteral("a.raw"));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW2", 3, 2, samples16({0, 1, 2, 32767, 32768, 9}))));
    ASSERT_TRUE(Convert(input, output));

    const std::optional<FitsImage> fits = readFits(output);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->hduCount, 1);
    std::vector<std::string> names;
    for (const auto& [name, value] : fits->cards)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND", "COMMENT",
                                               "COMMENT"}));
    EXPECT_EQ(fits->cards[1].second, "16");
    EXPECT_EQ(fits->cards[3].second, "3");
    EXPECT_EQ(fits->cards[4].second, "2");
    EXPECT_EQ(fits->pixels, (std::vector<int16_t>{0, 1, 2, 32767, 32767, 9}));
    // Primary unit padded to whole 2880-byte blocks: one header block, one data block.
    EXPECT_EQ(QFileInfo(output).size(), 2 * 2880);
}

TEST_F(ConvertTest, ReplacesAnExistingOutput)
{
    const QString input = path(QStringLiteral("a.raw"));
    const QString output = path(QStringLiteral("out.fits"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW1", 1, 1, {5})));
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
    for (const QString& output : {path(QStringLiteral("stjärna.fits")), path(QStringLiteral("missing/out.fits"))}) {
        SCOPED_TRACE(output.toStdString());
        EXPECT_FALSE(Convert(input, output));
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST_F(ConvertTest, FilterSyntaxInTheOutputNameIsTakenLiterally)
{
    const QString input = path(QStringLiteral("a.raw"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, ImageFiles::raw("RAW1", 1, 1, {5})));
    const QString output = path(QStringLiteral("out.fits[compress]"));
    ASSERT_TRUE(Convert(input, output));
    EXPECT_TRUE(QFile::exists(output));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 2);
}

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
