#include "Convert.h"

#include "FitsImage.h"
#include "ImageFiles.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A DNG whose red, green and blue photosites hold 1000, 2000 and 6000: developed linearly with
// sRGB's own colours, every pixel is (1000, 2000, 6000), whose mean is 3000. Under a camera raw
// name it goes to LibRaw, which recognises it by content.
TEST(CameraRaw, ConvertsASyntheticDngToItsValues)
{
    constexpr uint32_t width = 64;
    constexpr uint32_t height = 48;
    constexpr uint16_t red = 1000;
    constexpr uint16_t green = 2000;
    constexpr uint16_t blue = 6000;
    constexpr int mean = (red + green + blue) / 3;
    std::vector<uint16_t> photosites;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            photosites.push_back(y % 2 == 0 ? (x % 2 == 0 ? red : green) : (x % 2 == 0 ? green : blue));
    QTemporaryDir folder;
    for (const char* name : {"synthetic.nef", "synthetic.cr2"}) {
        SCOPED_TRACE(name);
        const QString input = folder.filePath(QString::fromLatin1(name));
        const QString output = folder.filePath(QStringLiteral("out.fits"));
        ASSERT_TRUE(ImageFiles::writeDng(input, width, height, photosites));
        ASSERT_TRUE(Convert(input, output));
        const std::optional<FitsImage> fits = readFits(output);
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->width, width);
        EXPECT_EQ(fits->height, height);
        for (const int16_t value : fits->pixels)
            ASSERT_NEAR(value, mean, 2);
    }
}

// The camera files stay in the shared fixtures; a link under a camera raw name reaches the DNG,
// since no CR2 of usable size could be found and LibRaw recognises its input by content.
TEST(CameraRaw, ConvertsToTheCamerasDimensions)
{
    const QString fixtures = TestEnvironment::fixturesDir() + QStringLiteral("/camera-raw/");
    const struct {
        const char* fixture;
        const char* linkName;
        long width;
        long height;
    } cases[] = {
        {"nikon-d1.nef", "nikon-d1.nef", 2012, 1324},
        {"canon-550d-colorchart.dng", "canon-550d.cr2", 1734, 1156},
    };
    QTemporaryDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QString source = fixtures + QString::fromLatin1(c.fixture);
        if (!QFile::exists(source))
            GTEST_SKIP() << "fixture missing: " << source.toStdString();
        const QString input = folder.filePath(QString::fromLatin1(c.linkName));
        const QString output = folder.filePath(QStringLiteral("out.fits"));
        ASSERT_TRUE(QFile::link(source, input));
        ASSERT_TRUE(Convert(input, output));
        const std::optional<FitsImage> fits = readFits(output);
        ASSERT_TRUE(fits);
        EXPECT_EQ(fits->width, c.width);
        EXPECT_EQ(fits->height, c.height);
        // A real photo, developed linearly: neither black nor saturated throughout.
        long long sum = 0;
        for (const int16_t value : fits->pixels)
            sum += value;
        const double mean = double(sum) / double(fits->pixels.size());
        EXPECT_GT(mean, 10.0);
        EXPECT_LT(mean, 32000.0);
    }
}

} // namespace
