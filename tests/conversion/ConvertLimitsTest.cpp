#include "ImageFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

using ImageFiles::Bytes;

namespace {

struct ProbeResult {
    int exitStatus = -1; // -1: the probe did not exit normally
    long peakKiB = 0;
};

// Runs the conversion in the probe program; its exit status and peak resident memory, which it
// prints into `report`.
ProbeResult runProbe(const std::vector<std::string>& args, const std::string& report)
{
    std::vector<std::string> all = {CONVERT_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    pid_t reaped = 0;
    do
        reaped = waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped != pid || !WIFEXITED(status))
        return {};
    ProbeResult result{.exitStatus = WEXITSTATUS(status)};
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("peak-kib "))
            result.peakKiB = std::stol(line.substr(9));
    return result;
}

// A grey 8-bit PNG of `width` x `height` pixels whose one IDAT chunk inflates to at least the
// bytes that the image needs, all zeros.
Bytes pngOfZeros(uint32_t width, uint32_t height)
{
    return ImageFiles::png(width, height, 8, PNG_COLOR_TYPE_GRAY, {},
                           ImageFiles::zlibWithZeros({}, uint64_t{height} * (width + 1)));
}

// A one-pixel PNG after `count` zTXt chunks, each of which inflates to nearly 8 MB (libpng's
// limit for one chunk), the whole under a megabyte.
Bytes pngAfterTextChunks(int count)
{
    constexpr size_t TEXT_BYTES = 7900000;
    Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const Bytes text = ImageFiles::zlibCompressed(Bytes(TEXT_BYTES, 'a'));
    ztxt.insert(ztxt.end(), text.begin(), text.end());
    const std::vector<std::pair<const char*, Bytes>> chunks(static_cast<size_t>(count), {"zTXt", ztxt});
    return ImageFiles::png(1, 1, 8, PNG_COLOR_TYPE_GRAY, chunks, ImageFiles::zlibCompressed({0, 77}));
}

// A one-page TIFF whose one strip or tile holds `stored`, compressed with Zstandard.
Bytes zstdTiff(ImageFiles::TiffPage page, const Bytes& stored)
{
    page.compression = COMPRESSION_ZSTD;
    page.storedData = {ImageFiles::zstdCompressed(stored)};
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("a.tif"));
    return ImageFiles::writeTiff(path, {page}) ? ImageFiles::readBytes(path) : Bytes{};
}

// A grey image of 1 x 40000 pixels in tiles 2^20 pixels wide, each holding 16 MiB of zeros:
// decoding the tiles' width would take 40 GB.
Bytes tilesFarWiderThanTheImage()
{
    constexpr uint32_t height = 40000;
    constexpr uint32_t tileWidth = 1 << 20;
    constexpr uint32_t tileLength = 16;
    ImageFiles::TiffPage page{.height = height, .compression = COMPRESSION_ZSTD, .tileWidth = tileWidth,
                              .tileLength = tileLength};
    page.storedData.assign(height / tileLength, ImageFiles::zstdCompressed(Bytes(size_t{tileWidth} * tileLength, 0)));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("a.tif"));
    return ImageFiles::writeTiff(path, {page}) ? ImageFiles::readBytes(path) : Bytes{};
}

// An 8-bit palette of 256 entries, all black.
const std::vector<uint16_t> BLACK_PALETTE(3 * 256, 0);

struct LimitCase {
    const char* name;
    std::function<Bytes()> input;
    std::vector<std::string> limits; // arguments put before the file names
    long maxPeakKiB;                 // 0: not measured
    int exitStatus = 1;              // 0: converted, 1: refused
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

// The thread sanitizer writes its shadow of every allocation as it is made, so a large buffer
// that is never touched still counts in the peak: its build checks the outcome alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool PEAK_MEASURED = false;
#else
constexpr bool PEAK_MEASURED = true;
#endif

constexpr long PROBE_PEAK_KIB = 256 * 1024;
constexpr long SMALL_PEAK_KIB = 128 * 1024;

const LimitCase LIMIT_CASES[] = {
    // 400 x 300 16-bit pixels make a FITS file of 243 KB; the process may write 100 KiB.
    {"WriteBeyondTheFileSizeLimit", [] { return ImageFiles::raw("RAW2", 400, 300, Bytes(400 * 300 * 2, 7)); },
     {"--max-file-bytes", "102400"}, 0},
    // About 2 MB claiming 46341 x 46341 pixels, whose 16-bit buffer would pass 2^31 bytes.
    {"PngTooLargeRefusedBeforeDecoding", [] { return pngOfZeros(46341, 46341); }, {}, PROBE_PEAK_KIB},
    // A few hundred bytes claiming 30000 x 30000 grey pixels: within 2 GiB, beyond what deflate holds.
    {"PngClaimBeyondItsFileRefusedBeforeDecoding",
     [] {
         return ImageFiles::png(30000, 30000, 8, PNG_COLOR_TYPE_GRAY, {}, ImageFiles::zlibCompressed(Bytes(30001, 0)));
     },
     {}, SMALL_PEAK_KIB},
    // 40 text chunks that would inflate to 316 MB, all of it kept until the end of decoding.
    {"PngTextChunksLeftUnread", [] { return pngAfterTextChunks(40); }, {}, SMALL_PEAK_KIB, 0},
    // One pixel in a 32768 x 32768 tile, whose data holds the tile's first row: only the rows
    // within the image are decoded.
    {"TiffOnePixelInAHugeTile",
     [] { return zstdTiff({.tileWidth = 32768, .tileLength = 32768}, Bytes(32768, 9)); }, {}, SMALL_PEAK_KIB, 0},
    // 300,000,000 x 1 pixels claimed by a few hundred bytes: nothing is set aside for the row
    // before its data arrives.
    {"TiffWideGreyRowCutShort", [] { return zstdTiff({.width = 300000000}, Bytes(1 << 20, 0)); }, {}, SMALL_PEAK_KIB},
    {"TiffTilesFarWiderThanTheImageRefused", tilesFarWiderThanTheImage, {}, SMALL_PEAK_KIB},
    {"TiffWidePaletteRowCutShort",
     [] {
         return zstdTiff({.width = 300000000, .photometric = PHOTOMETRIC_PALETTE, .colormap = BLACK_PALETTE},
                         Bytes(1 << 20, 0));
     },
     {}, SMALL_PEAK_KIB},
};

class ConvertLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ConvertLimits, EndWithinBoundedMemory)
{
    const LimitCase& c = GetParam();
    QTemporaryDir folder;
    const QString input = folder.filePath(QStringLiteral("input"));
    const QString output = folder.filePath(QStringLiteral("out.fits"));
    ASSERT_TRUE(ImageFiles::writeBytes(input, c.input()));
    std::vector<std::string> args = c.limits;
    args.push_back(QFile::encodeName(input).toStdString());
    args.push_back(QFile::encodeName(output).toStdString());

    const ProbeResult result = runProbe(args, QFile::encodeName(folder.filePath(QStringLiteral("report"))).toStdString());
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(QFile::exists(output), c.exitStatus == 0);
    EXPECT_GT(result.peakKiB, 0);
    if (c.maxPeakKiB > 0 && PEAK_MEASURED) {
        EXPECT_LT(result.peakKiB, c.maxPeakKiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertLimits, ::testing::ValuesIn(LIMIT_CASES),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

} // namespace
