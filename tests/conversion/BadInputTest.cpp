/*
 * Feeds the conversion broken or mislabelled inputs and checks that each one fails and leaves no
 * output file. Valid PNG, JPEG and TIFF files are first written through ImageFiles and read back
 * as bytes. Those bytes are then cut short or have one byte inverted, while hand-built TIFF and
 * RAW headers claim sizes their data cannot fill. Each case is saved under a name whose extension
 * suits it, then converted into out.fits in the fixture's temporary folder.
 */
#include "Convert.h"

#include "ImageFiles.h"
#include "ImageLoader.h"
#include "RawImageRep.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <functional>
#include <string>

using ImageFiles::Bytes;

namespace {

// Every bad file fails cleanly: no crash (the sanitizer builds run this too), no output file,
// and no allocation beyond what the file's real content can fill.
class BadInputTest : public ::testing::Test {
protected:
    // Registered once for the whole suite, before its first test runs.
    static void SetUpTestSuite() { ImageLoader::registerImageRepClass<RawImageRep>(); }

    QString path(const QString& name) const { return folder.filePath(name); }

    // Writes a valid file at "source", expects the writer to succeed, and returns its bytes as the
    // base for corrupted cases; each call overwrites the same file.
    Bytes written(const std::function<bool(const QString&)>& write)
    {
        const QString file = path(QStringLiteral("source"));
        EXPECT_TRUE(write(file));
        return ImageFiles::readBytes(file);
    }

    // Removed with its contents when the fixture is destroyed, so each test starts in an empty
    // folder.
    QTemporaryDir folder;
};

Bytes firstHalf(Bytes bytes)
{
    // Integer halving: 7 bytes keep 3, and an empty input stays empty.
    bytes.resize(bytes.size() / 2);
    return bytes;
}

Bytes flipped(Bytes bytes, size_t offset)
{
    // at() throws std::out_of_range past the end instead of writing outside the buffer; inverting
    // all eight bits always changes the byte.
    bytes.at(offset) ^= 0xFF;
    return bytes;
}

// A PNG's chunk starts: the signature is 8 bytes, IHDR takes 25 more.
constexpr size_t PNG_IHDR_CRC = 8 + 8 + 13;
// 41 = 33 bytes up to the end of IHDR, plus 8 for the next chunk's length and type; this is the
// IDAT data only if IDAT directly follows IHDR.
constexpr size_t PNG_IDAT_DATA = 8 + 25 + 8;

// A little-endian TIFF with one strip of one byte that claims 100000 x 100000 RGB16 pixels.
Bytes tiffWithAbsurdSize()
{
    // "II" and 42 mark a little-endian TIFF; the first directory starts at offset 8, right after
    // this header.
    Bytes bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](uint16_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    // Low half first, then high half, matching the little-endian order.
    const auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    const std::vector<std::array<uint32_t, 3>> entries = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 100000}, {TIFFTAG_IMAGELENGTH, TIFF_LONG, 100000},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 16},  {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_MINISBLACK},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 8},     {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 100000},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1},
    };
    // The entry count comes first, then 12 bytes per entry: tag, type, a count of 1 and a 4-byte
    // value field.
    put16(static_cast<uint16_t>(entries.size()));
    for (const auto& [tag, type, value] : entries) {
        put16(static_cast<uint16_t>(tag));
        put16(static_cast<uint16_t>(type));
        put32(1);
        // A SHORT value fills the field's first two bytes, followed by two zero bytes.
        type == TIFF_SHORT ? (put16(static_cast<uint16_t>(value)), put16(0)) : put32(value);
    }
    // A zero next-directory offset ends the file after one directory.
    put32(0);
    return bytes;
}

TEST_F(BadInputTest, FailsWithoutWritingAFile)
{
    const Bytes png = written([](const QString& p) {
        return ImageFiles::writePng(p, 16, 16, PNG_COLOR_TYPE_RGB, 8, Bytes(16 * 16 * 3, 77));
    });
    const Bytes jpeg = written([](const QString& p) { return ImageFiles::writeJpeg(p, 64, 64, 3, Bytes(64 * 64 * 3, 77)); });
    const Bytes tiff = written([](const QString& p) {
        return ImageFiles::writeTiff(p, {{.width = 16, .height = 16, .pixels = Bytes(256, 77)}});
    });
    const struct {
        const char* name;
        const char* fileName;
        Bytes bytes;
    } cases[] = {
        {"empty file", "a.png", {}},
        {"empty camera raw file", "a.nef", {}},
        {"JPEG cut in half", "a.jpg", firstHalf(jpeg)},
        {"JPEG header only", "a.jpg", Bytes(jpeg.begin(), jpeg.begin() + 20)},
        {"PNG with a bad header CRC", "a.png", flipped(png, PNG_IHDR_CRC)},
        {"PNG with corrupt image data", "a.png", flipped(png, PNG_IDAT_DATA + 4)},
        {"PNG cut in half", "a.png", firstHalf(png)},
        {"TIFF cut in half", "a.tif", firstHalf(tiff)},
        {"TIFF with absurd dimensions", "a.tif", tiffWithAbsurdSize()},
        {"RAW header whose rows overflow 32 bits", "a.raw", ImageFiles::raw("RAW3", 0xFFFFFFFF, 0x80000000, Bytes(64, 1))},
        {"RAW one byte short", "a.raw", ImageFiles::raw("RAW1", 4, 4, Bytes(15, 1))},
        {"PDF", "a.pdf", Bytes({'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'})},
        {"camera raw name on a PNG", "a.cr2", png},
        {"camera raw name on garbage", "a.nef", Bytes(4096, 0x5A)},
    };
    // Cases reuse input names and the one output path, so a case that wrote out.fits would make
    // every later output check fail too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = path(QString::fromLatin1(c.fileName));
        const QString output = path(QStringLiteral("out.fits"));
        ASSERT_TRUE(ImageFiles::writeBytes(input, c.bytes));
        EXPECT_FALSE(Convert(input, output));
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST_F(BadInputTest, MissingInputFails)
{
    // Both a path that does not exist and a folder given as the input must fail.
    EXPECT_FALSE(Convert(path(QStringLiteral("none.png")), path(QStringLiteral("out.fits"))));
    EXPECT_FALSE(Convert(folder.path(), path(QStringLiteral("out.fits"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("out.fits"))));
}

} // namespace
