/*
 * Converts a rendered star field saved in several file layouts and checks each result against the
 * field's own FITS values. SkyField renders the FITS image, and readUnsignedPixels returns its
 * 16-bit values and size. Those values are written as PNG, TIFF, RAW2 and JPEG files, each
 * converted with Convert and read back with readFits. Every lossless layout must give the original
 * values clipped to 32767. The JPEG must give three times each value's high byte, within a
 * tolerance.
 */
#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"
#include "ImageLoader.h"
#include "RawImageRep.h"
#include "SkyField.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>


using ImageFiles::Bytes;

namespace {

// Low byte first, the order used here for the TIFF pixels and the RAW2 data.
Bytes littleEndian(const std::vector<uint16_t>& values)
{
    Bytes bytes;
    bytes.reserve(values.size() * 2);
    for (const uint16_t v : values)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    return bytes;
}

// High byte first, the order in which PNG stores 16-bit samples.
Bytes bigEndian(const std::vector<uint16_t>& values)
{
    Bytes bytes;
    bytes.reserve(values.size() * 2);
    for (const uint16_t v : values)
        bytes.insert(bytes.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    return bytes;
}

// The grey values in all three planes of a planar 16-bit RGB page, in strips of 16 rows.
ImageFiles::TiffPage rgbPlanar(uint32_t w, uint32_t h, const std::vector<uint16_t>& grey, uint16_t compression)
{
    // The same grey plane is repeated three times, so each pixel's mean equals its grey value:
    // 500, 500 and 500 give 500.
    const Bytes plane = littleEndian(grey);
    Bytes planes;
    for (int i = 0; i < 3; ++i)
        planes.insert(planes.end(), plane.begin(), plane.end());
    return {.width = w,
            .height = h,
            .bitsPerSample = 16,
            .samplesPerPixel = 3,
            .photometric = PHOTOMETRIC_RGB,
            .planar = true,
            .pixels = planes,
            .compression = compression,
            .rowsPerStrip = 16};
}

// The generated sky saved as 16-bit PNG (plain, interlaced, with alpha), 16-bit TIFF (contiguous,
// planar LZW and Deflate in strips) and RAW2 converts to the FITS original's values (above 32767
// kept as 32767), and as an 8-bit JPEG to three times its high bytes within the JPEG's rounding.
// Equal values solve as the original does, which the solve pipeline's tests show end to end.
TEST(ConvertedSky, MatchesItsFitsOriginal)
{
    // Registered before Convert so that the RAW2 case finds its loader.
    ImageLoader::registerImageRepClass<RawImageRep>();
    QTemporaryDir folder;
    const std::optional<SkyField::Rendered> sky =
        SkyField::render(folder.filePath(QStringLiteral("sky.fits")), SkyField::standardField());
    ASSERT_TRUE(sky);
    long width = 0;
    long height = 0;
    const std::vector<uint16_t> original = readUnsignedPixels(sky->imagePath, &width, &height);
    ASSERT_FALSE(original.empty());
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);

    std::vector<int16_t> stored(original.size());
    // Expected stored values: 40000 becomes 32767, while 1200 stays 1200.
    std::transform(original.begin(), original.end(), stored.begin(),
                   [](uint16_t v) { return static_cast<int16_t>(std::min<uint16_t>(v, 32767)); });
    Bytes highBytes(original.size());
    // The 8-bit value each pixel gets in the JPEG. For example, 40000 >> 8 = 156, and with R = G =
    // B = 156 the converted sum is 3 * 156 = 468.
    std::transform(original.begin(), original.end(), highBytes.begin(), [](uint16_t v) { return uint8_t(v >> 8); });
    Bytes highBytesRgb;
    for (const uint8_t v : highBytes)
        highBytesRgb.insert(highBytesRgb.end(), {v, v, v});

    const struct {
        const char* name;
        std::function<bool(const QString&)> write;
        int tolerance; // 0: the stored values exactly
    } cases[] = {
        {"sky.png", [&](const QString& p) { return ImageFiles::writePng(p, w, h, PNG_COLOR_TYPE_GRAY, 16, bigEndian(original)); }, 0},
        {"sky-interlaced.png",
         [&](const QString& p) {
             return ImageFiles::writePng(p, w, h, PNG_COLOR_TYPE_GRAY, 16, bigEndian(original), {}, true);
         },
         0},
        {"sky-alpha.png",
         [&](const QString& p) {
             Bytes greyAlpha;
             const Bytes grey = bigEndian(original);
             for (size_t i = 0; i < grey.size(); i += 2)
                 greyAlpha.insert(greyAlpha.end(), {grey[i], grey[i + 1], 0xFF, 0xFF});
             return ImageFiles::writePng(p, w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 16, greyAlpha);
         },
         0},
        {"sky.tif",
         [&](const QString& p) {
             return ImageFiles::writeTiff(p, {{.width = w, .height = h, .bitsPerSample = 16, .pixels = littleEndian(original)}});
         },
         0},
        {"sky-planar-lzw.tif",
         [&](const QString& p) { return ImageFiles::writeTiff(p, {rgbPlanar(w, h, original, COMPRESSION_LZW)}); }, 0},
        {"sky-planar-deflate.tif",
         [&](const QString& p) {
             return ImageFiles::writeTiff(p, {rgbPlanar(w, h, original, COMPRESSION_ADOBE_DEFLATE)});
         },
         0},
        {"sky.raw", [&](const QString& p) { return ImageFiles::writeBytes(p, ImageFiles::raw("RAW2", w, h, littleEndian(original))); }, 0},
        {"sky.jpg", [&](const QString& p) { return ImageFiles::writeJpeg(p, w, h, 3, highBytesRgb); }, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = folder.filePath(QString::fromLatin1(c.name));
        const QString output = folder.filePath(QStringLiteral("converted.fits"));
        ASSERT_TRUE(c.write(input));
        ASSERT_TRUE(Convert(input, output));
        const std::optional<FitsImage> fits = readFits(output);
        ASSERT_TRUE(fits);
        ASSERT_EQ(fits->width, width);
        ASSERT_EQ(fits->height, height);
        // Lossless layouts must match every stored value exactly.
        if (c.tolerance == 0) {
            EXPECT_EQ(fits->pixels, stored);
            continue;
        }
        int worst = 0;
        for (size_t i = 0; i < original.size(); ++i)
            worst = std::max(worst, std::abs(fits->pixels[i] - 3 * highBytes[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

} // namespace
