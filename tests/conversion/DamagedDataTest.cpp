/*
 * Checks that Convert refuses JPEG-based inputs whose scan data is missing, cut, padded or
 * arithmetic-coded, and that valid JPEGs convert to exactly the values libjpeg itself decodes. The
 * fixture writes each source JPEG into a temporary folder through ImageFiles::writeJpegWith and
 * reads the file straight back as bytes. Helpers then splice bytes in, cut the scan short, or wrap
 * a JPEG as a TIFF strip. For the valid cases, decodeInto decodes the same bytes with libjpeg and
 * the result is compared with the pixels readFits returns. Cases reuse the same file names, so
 * each write replaces the previous case's file.
 */
#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <functional>
#include <memory>
#include <random>

using ImageFiles::Bytes;

namespace {

// The JPEG end-of-image marker, appended by cutWithEndMarker after the cut scan data.
constexpr uint8_t END_MARKER[] = {0xFF, 0xD9};

// Each call reseeds the generator with the same fixed seed, so a given count always yields the
// same bytes and the JPEGs built from them are the same on every run.
Bytes noise(size_t count)
{
    std::mt19937 random(26);
    std::uniform_int_distribution<int> value(0, 255);
    Bytes bytes(count);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(value(random));
    return bytes;
}

class DamagedDataTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return folder.filePath(name); }

    // A JPEG of noise, or of a smooth gradient.
    Bytes jpeg(uint32_t width, uint32_t height, int components, const ImageFiles::JpegOptions& options,
               bool smooth = false)
    {
        // Every call writes the same source.jpg, which is why its bytes are read back before
        // returning and before any later call overwrites it.
        const QString file = path(QStringLiteral("source.jpg"));
        // The product is taken in size_t, starting from size_t{width}, rather than in 32 bits.
        Bytes pixels = noise(size_t{width} * height * components);
        // Each value becomes its pixel's column, so every row is a ramp; with width 256 a row runs
        // 0 to 255, and all components of a pixel are equal.
        if (smooth)
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = static_cast<uint8_t>(i / components % width);
        // EXPECT rather than ASSERT: on failure the test goes on with whatever bytes the file
        // holds.
        EXPECT_TRUE(ImageFiles::writeJpegWith(file, width, height, components, pixels, options));
        return ImageFiles::readBytes(file);
    }

    // Created per test, and removed with its contents when the fixture is destroyed.
    QTemporaryDir folder;
};

// `bytes` inserted before the first marker of marker code `marker`: a restart or end marker after
// the first scan header, any other in the headers.
Bytes insertedBefore(Bytes jpeg, uint8_t marker, const Bytes& bytes)
{
    const uint8_t scanHeader[] = {0xFF, 0xDA};
    // Restart markers (D0 to D7) and the end marker (D9) are looked for only after the first scan
    // header, since the search starts two bytes past the first FF DA; any other marker, such as
    // DB, is looked for from the file's start.
    const bool afterScanHeader = marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7);
    auto at = afterScanHeader ? std::search(jpeg.begin(), jpeg.end(), std::begin(scanHeader), std::end(scanHeader)) + 2
                              : jpeg.begin();
    const uint8_t wanted[] = {0xFF, marker};
    // Scan data escapes any FF byte as FF 00, so FF followed by the wanted code is a real marker
    // and not coded data.
    at = std::search(at, jpeg.end(), std::begin(wanted), std::end(wanted));
    EXPECT_NE(at, jpeg.end());
    // The bytes go directly before the marker's FF; for example 'xyzw' before D9 leaves four bytes
    // between the end of the scan data and the end marker.
    jpeg.insert(at, bytes.begin(), bytes.end());
    return jpeg;
}

// `jpeg` cut in the middle of its (only) scan's data, then given an end marker.
Bytes cutWithEndMarker(Bytes jpeg)
{
    const uint8_t scanHeader[] = {0xFF, 0xDA};
    const auto header = std::search(jpeg.begin(), jpeg.end(), std::begin(scanHeader), std::end(scanHeader));
    EXPECT_NE(header, jpeg.end());
    // The scan header's length field is big-endian and counts its own two bytes, so the data
    // starts two bytes past the marker plus that length; a header at offset 600 with length 8
    // gives 610.
    const size_t dataStart = static_cast<size_t>(header - jpeg.begin()) + 2 + (size_t{header[2]} << 8 | header[3]);
    // The new size is halfway between the data's start and the old end marker's position; with a
    // data start of 610 and 5010 bytes in all, (610 + 5008) / 2 = 2809 bytes are kept.
    jpeg.resize((dataStart + jpeg.size() - 2) / 2);
    // The appended end marker makes the file look complete although its scan stops partway.
    jpeg.insert(jpeg.end(), std::begin(END_MARKER), std::end(END_MARKER));
    return jpeg;
}

// A grey TIFF whose one JPEG-compressed strip is `strip`, as it stands.
Bytes tiffWithJpegStrip(const QString& file, uint32_t width, uint32_t height, Bytes strip)
{
    // Written directly through libtiff rather than writeTiff, with a single strip that covers
    // every row.
    TIFF* tiff = TIFFOpen(QFile::encodeName(file).constData(), "w");
    EXPECT_TRUE(tiff);
    if (!tiff)
        return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // The raw write stores the strip exactly as given, so libtiff does not re-encode it.
    EXPECT_GE(TIFFWriteRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
    EXPECT_NE(TIFFWriteDirectory(tiff), 0);
    TIFFClose(tiff);
    // Read back only after TIFFClose, once the directory is on disk.
    return ImageFiles::readBytes(file);
}

// Files whose scan data is missing, cut or damaged, or whose coding puts no bound on what a few
// bytes stand for: each is refused and leaves no output, however it would decode.
TEST_F(DamagedDataTest, IsRefused)
{
    const ImageFiles::JpegOptions arithmetic{.arithmetic = true};
    const ImageFiles::JpegOptions progressiveArithmetic{.progressiveScans = 6, .arithmetic = true};
    // A baseline 16 x 16 grey JPEG, used both on its own and as a TIFF strip with data inserted.
    const Bytes grey = jpeg(16, 16, 1, {});
    // Each stored piece passed in storedData is a whole JPEG written raw as one strip or tile of
    // the page.
    const auto jpegTiff = [&](const ImageFiles::TiffPage& page) {
        const QString file = path(QStringLiteral("jpeg.tif"));
        EXPECT_TRUE(ImageFiles::writeTiff(file, {page}));
        return ImageFiles::readBytes(file);
    };
    const QString dng = path(QStringLiteral("damaged.nef"));
    // 256 x 256 photosites, of which the 16 bytes code 128; the strip is padded to what the
    // photosites could be compressed into.
    ASSERT_TRUE(ImageFiles::writeLosslessJpegDng(dng, 256, 256, Bytes(16, 0), 8192));
    // The headers-only cases claim a 4096 x 4096 frame but carry no scan data; in the second-strip
    // case the first strip is baseline and only the second is arithmetic.
    const struct {
        const char* name;
        const char* fileName;
        Bytes bytes;
    } cases[] = {
        {"arithmetic grey JPEG, headers only", "a.jpg",
         ImageFiles::jpegHeadersOnly(jpeg(16, 16, 1, arithmetic), 4096, 4096)},
        {"progressive arithmetic colour JPEG, headers only", "a.jpg",
         ImageFiles::jpegHeadersOnly(jpeg(16, 16, 3, progressiveArithmetic), 4096, 4096)},
        {"arithmetic JPEG cut mid-scan, end marker appended", "a.jpg",
         cutWithEndMarker(jpeg(256, 256, 1, arithmetic, true))},
        {"JPEG with a stray byte before a restart marker", "a.jpg",
         insertedBefore(jpeg(64, 64, 1, {.restartInterval = 1}), 0xD0, {0x5A})},
        {"JPEG with scan data left over before its end marker", "a.jpg",
         insertedBefore(grey, 0xD9, {'x', 'y', 'z', 'w'})},
        {"JPEG-in-TIFF strip with scan data left over", "a.tif",
         tiffWithJpegStrip(path(QStringLiteral("strip.tif")), 16, 16,
                           insertedBefore(grey, 0xD9, {'x', 'y', 'z', 'w'}))},
        {"JPEG-in-TIFF strip coded arithmetically", "a.tif",
         tiffWithJpegStrip(path(QStringLiteral("strip.tif")), 16, 16, jpeg(16, 16, 1, arithmetic))},
        {"JPEG-in-TIFF whose second strip is coded arithmetically", "a.tif",
         jpegTiff({.width = 16, .height = 16, .compression = COMPRESSION_JPEG, .rowsPerStrip = 8,
                   .storedData = {jpeg(16, 8, 1, {}), jpeg(16, 8, 1, arithmetic)}})},
        {"JPEG-in-TIFF tile coded arithmetically", "a.tif",
         jpegTiff({.width = 16, .height = 16, .compression = COMPRESSION_JPEG, .tileWidth = 16, .tileLength = 16,
                   .storedData = {jpeg(16, 16, 1, arithmetic)}})},
        {"lossless-JPEG DNG with 16 bytes of scan data", "a.nef", ImageFiles::readBytes(dng)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All JPEG cases share a.jpg and all TIFF cases share a.tif, each overwritten by the next
        // case.
        const QString input = path(QString::fromLatin1(c.fileName));
        const QString output = path(QStringLiteral("out.fits"));
        ASSERT_TRUE(ImageFiles::writeBytes(input, c.bytes));
        // The output is removed first, so the existence check below reflects only this case's
        // Convert call.
        QFile::remove(output);
        EXPECT_FALSE(Convert(input, output));
        // Being refused is not enough: the file must not be left behind, even partly written.
        EXPECT_FALSE(QFile::exists(output));
    }
}

// pub comes first, so the jpeg_error_mgr pointer libjpeg keeps in cinfo->err can be cast back to
// the whole struct to reach jump.
struct JpegDecodeError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Installed as error_exit, so a libjpeg error jumps back to the setjmp in decodeInto instead of
// taking libjpeg's default exit path.
[[noreturn]] void jpegDecodeFailed(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegDecodeError*>(cinfo->err)->jump, 1);
}

// Decodes jpeg from memory and appends one value per pixel to values; returns false on any libjpeg
// error, and values may then already hold some rows.
bool decodeInto(jpeg_decompress_struct* cinfo, JpegDecodeError* error, const Bytes& jpeg, std::vector<int16_t>* values)
{
    cinfo->err = jpeg_std_error(&error->pub);
    error->pub.error_exit = jpegDecodeFailed;
    // Messages are dropped, so warnings and errors print nothing during tests.
    error->pub.output_message = [](j_common_ptr) {};
    // A nonzero return means jpegDecodeFailed jumped back here; the decompress object is destroyed
    // before reporting failure.
    if (setjmp(error->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(cinfo, TRUE);
    jpeg_start_decompress(cinfo);
    // One output row: width times components bytes, e.g. 40 x 3 = 120 for the colour cases.
    const size_t rowBytes = size_t{cinfo->output_width} * cinfo->output_components;
    Bytes row(rowBytes);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(cinfo, rows, 1);
        // Components are summed per pixel; RGB (200, 100, 50) gives 350, and the largest sum, 765,
        // fits in int16_t.
        for (size_t i = 0; i < rowBytes; i += cinfo->output_components) {
            int sum = 0;
            for (int c = 0; c < cinfo->output_components; ++c)
                sum += row[i + c];
            values->push_back(static_cast<int16_t>(sum));
        }
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    return true;
}

// The FITS values that libjpeg's own decoding of `jpeg` gives: grey as it is, RGB summed.
std::vector<int16_t> decodedValues(const Bytes& jpeg)
{
    // Both structures are owned here, so they are freed whether decoding succeeded or jumped back
    // with an error.
    const auto cinfo = std::make_unique<jpeg_decompress_struct>();
    const auto error = std::make_unique<JpegDecodeError>();
    std::vector<int16_t> values;
    EXPECT_TRUE(decodeInto(cinfo.get(), error.get(), jpeg, &values));
    return values;
}

// Valid files of every coding that is read, and flaws outside the scan data, give exactly the
// pixels of libjpeg's own decoding.
TEST_F(DamagedDataTest, ValidJpegsConvertExactly)
{
    // Reused by the three cases that add flaws outside the scan data.
    const Bytes baseline = jpeg(40, 24, 3, {});
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"baseline grey", jpeg(40, 24, 1, {})},
        {"baseline colour", baseline},
        {"progressive grey", jpeg(40, 24, 1, {.progressiveScans = 6})},
        {"progressive colour", jpeg(40, 24, 3, {.progressiveScans = 6})},
        {"restart marker after every MCU", jpeg(40, 24, 3, {.restartInterval = 1})},
        {"progressive with restart markers", jpeg(40, 24, 3, {.progressiveScans = 6, .restartInterval = 2})},
        {"fill bytes before the end marker", insertedBefore(baseline, 0xD9, Bytes(7, 0xFF))},
        {"zero padding across read buffers before the end marker", insertedBefore(baseline, 0xD9, Bytes(10000, 0))},
        {"stray bytes between two header segments", insertedBefore(baseline, 0xDB, {'x', 'y'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = path(QStringLiteral("a.jpg"));
        const QString output = path(QStringLiteral("out.fits"));
        ASSERT_TRUE(ImageFiles::writeBytes(input, c.bytes));
        ASSERT_TRUE(Convert(input, output));
        const std::optional<FitsImage> fits = readFits(output);
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->width, 40);
        EXPECT_EQ(fits->height, 24);
        // Compared with libjpeg's decoding of the same bytes, flaws included, so the flawed files
        // must give the same pixels as libjpeg.
        EXPECT_EQ(fits->pixels, decodedValues(c.bytes));
    }
}

} // namespace
