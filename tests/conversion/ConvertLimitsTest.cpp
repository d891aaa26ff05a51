#include "ImageFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <png.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>
#include <zlib.h>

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
// bytes that the image needs, all zeros. Identical blocks of compressed zeros are repeated: each
// ends with a full flush, after which deflate starts afresh, so the copies form one valid stream.
Bytes pngOfZeros(uint32_t width, uint32_t height)
{
    constexpr size_t BLOCK = 4 << 20;
    const Bytes zeros(BLOCK, 0);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    const auto deflateBlock = [&] {
        Bytes out(deflateBound(&stream, BLOCK));
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = BLOCK;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FULL_FLUSH);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    Bytes idat = deflateBlock(); // begins with the zlib header
    const Bytes block = deflateBlock();
    deflateEnd(&stream);
    const uint64_t needed = uint64_t{height} * (width + 1);
    for (uint64_t inflated = 2 * BLOCK; inflated < needed + BLOCK; inflated += BLOCK)
        idat.insert(idat.end(), block.begin(), block.end());

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (const uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.push_back(static_cast<uint8_t>(side >> shift));
    ihdr.insert(ihdr.end(), {8, PNG_COLOR_TYPE_GRAY, 0, 0, 0});
    for (const auto& [type, data] : {std::pair{"IHDR", ihdr}, std::pair{"IDAT", idat}, std::pair{"IEND", Bytes{}}}) {
        const Bytes chunk = ImageFiles::pngChunk(type, data);
        png.insert(png.end(), chunk.begin(), chunk.end());
    }
    return png;
}

struct LimitCase {
    const char* name;
    std::function<Bytes()> input;
    std::vector<std::string> limits; // arguments put before the file names
    long maxPeakKiB;                 // 0: not measured
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr long PROBE_PEAK_KIB = 256 * 1024;

const LimitCase LIMIT_CASES[] = {
    // 400 x 300 16-bit pixels make a FITS file of 243 KB; the process may write 100 KiB.
    {"WriteBeyondTheFileSizeLimit", [] { return ImageFiles::raw("RAW2", 400, 300, Bytes(400 * 300 * 2, 7)); },
     {"--max-file-bytes", "102400"}, 0},
    // About 2 MB claiming 46341 x 46341 pixels, whose 16-bit buffer would pass 2^31 bytes.
    {"PngTooLargeRefusedBeforeDecoding", [] { return pngOfZeros(46341, 46341); }, {}, PROBE_PEAK_KIB},
};

class ConvertLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ConvertLimits, FailWithoutAFileAndWithinBoundedMemory)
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
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_GT(result.peakKiB, 0);
    if (c.maxPeakKiB > 0) {
        EXPECT_LT(result.peakKiB, c.maxPeakKiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertLimits, ::testing::ValuesIn(LIMIT_CASES),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

} // namespace
