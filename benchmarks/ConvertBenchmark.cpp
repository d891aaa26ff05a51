// Times Convert against ImageMagick's `convert in out.fits` on a 24-megapixel synthetic star field
// saved as a 16-bit RGB TIFF, a 16-bit RGB PNG and an 8-bit RGB JPEG, each conversion in a fresh
// process so that its peak memory (maximum resident set) is its own.
// Usage: convert_benchmark [work folder]   (see benchmarks/README.md)
#include "Convert.h"
#include "ImageLoader.h"
#include "RawImageRep.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>

extern char** environ;

namespace {

constexpr uint32_t WIDTH = 6000;
constexpr uint32_t HEIGHT = 4000;
constexpr int STAR_COUNT = 3000;
constexpr int STAR_RADIUS = 6;
constexpr double SKY_LEVEL = 2000.0;
constexpr double SKY_NOISE = 60.0;
constexpr int JPEG_QUALITY = 92;
constexpr int PNG_COMPRESSION = 3;
constexpr int RUNS = 3;
// Peak memory goal: the 16-bit FITS buffer, 10% more, and 16 MiB for the program and its libraries.
constexpr double MEMORY_ALLOWANCE = 1.10;
constexpr double MEMORY_BASE_MIB = 16.0;
constexpr const char* IMAGEMAGICK_DEFAULT = "/usr/bin/convert-im6.q16";

// A linear 16-bit sky: Gaussian noise on a flat background plus Gaussian stars of random flux.
std::vector<uint16_t> starField()
{
    std::mt19937 random(4711);
    std::normal_distribution<double> noise(SKY_LEVEL, SKY_NOISE);
    std::vector<double> sky(size_t{WIDTH} * HEIGHT);
    for (double& value : sky)
        value = noise(random);
    std::uniform_real_distribution<double> x(STAR_RADIUS, WIDTH - STAR_RADIUS);
    std::uniform_real_distribution<double> y(STAR_RADIUS, HEIGHT - STAR_RADIUS);
    std::exponential_distribution<double> flux(1.0 / 8000.0);
    for (int s = 0; s < STAR_COUNT; ++s) {
        const double cx = x(random), cy = y(random), peak = flux(random);
        for (int dy = -STAR_RADIUS; dy <= STAR_RADIUS; ++dy)
            for (int dx = -STAR_RADIUS; dx <= STAR_RADIUS; ++dx) {
                const int px = int(cx) + dx, py = int(cy) + dy;
                const double r2 = (px - cx) * (px - cx) + (py - cy) * (py - cy);
                sky[size_t(py) * WIDTH + size_t(px)] += peak * std::exp(-r2 / 4.5);
            }
    }
    std::vector<uint16_t> pixels(sky.size());
    for (size_t i = 0; i < sky.size(); ++i)
        pixels[i] = static_cast<uint16_t>(std::clamp(sky[i], 0.0, 65535.0));
    return pixels;
}

// Row y as RGB with the grey value in all three samples (a slight tint keeps them distinct).
void rgbRow16(const std::vector<uint16_t>& grey, uint32_t y, uint16_t* row)
{
    for (uint32_t x = 0; x < WIDTH; ++x) {
        const uint16_t v = grey[size_t(y) * WIDTH + x];
        row[3 * x] = v;
        row[3 * x + 1] = static_cast<uint16_t>(v * 0.95);
        row[3 * x + 2] = static_cast<uint16_t>(v * 0.9);
    }
}

bool writeTiff(const std::string& path, const std::vector<uint16_t>& grey)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint16_t> row(size_t{WIDTH} * 3);
    bool ok = true;
    for (uint32_t y = 0; y < HEIGHT && ok; ++y) {
        rgbRow16(grey, y, row.data());
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
    TIFFClose(tiff);
    return ok;
}

bool encodePng(png_structp png, png_infop info, FILE* file, const std::vector<uint16_t>& grey)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_compression_level(png, PNG_COMPRESSION);
    png_set_IHDR(png, info, WIDTH, HEIGHT, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_swap(png);
    std::vector<uint16_t> row(size_t{WIDTH} * 3);
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        rgbRow16(grey, y, row.data());
        png_write_row(png, reinterpret_cast<png_bytep>(row.data()));
    }
    png_write_end(png, info);
    return true;
}

bool writePng(const std::string& path, const std::vector<uint16_t>& grey)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = file && info && encodePng(png, info, file, grey);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (file)
        std::fclose(file);
    return ok;
}

// libjpeg's default error handler ends the process, which suits this one-shot tool.
bool writeJpeg(const std::string& path, const std::vector<uint16_t>& grey)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = WIDTH;
    cinfo.image_height = HEIGHT;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint16_t> row16(size_t{WIDTH} * 3);
    std::vector<JSAMPLE> row(size_t{WIDTH} * 3);
    while (cinfo.next_scanline < HEIGHT) {
        rgbRow16(grey, cinfo.next_scanline, row16.data());
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(row16[i] >> 8);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
    return true;
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
};

// Runs argv as a fresh process; its wall time and maximum resident set.
Run measure(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return {};
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0,
            .seconds = elapsed.count(),
            .peakMiB = double(usage.ru_maxrss) / 1024.0};
}

// The best of RUNS runs: the least time, and the peak memory of that run.
Run best(const std::vector<std::string>& args)
{
    Run result;
    for (int i = 0; i < RUNS; ++i) {
        const Run run = measure(args);
        if (!run.ok)
            return run;
        if (!result.ok || run.seconds < result.seconds)
            result = run;
    }
    return result;
}

struct Format {
    const char* name;
    const char* fileName;
    bool (*write)(const std::string&, const std::vector<uint16_t>&);
    double timeGoal; // the most time as a share of ImageMagick's
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
        ImageLoader::registerImageRepClass<RawImageRep>();
        return Convert(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0 : 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const Format formats[] = {{"TIFF 16-bit RGB", "sky.tif", writeTiff, 0.4},
                              {"PNG 16-bit RGB", "sky.png", writePng, 0.6},
                              {"JPEG 8-bit RGB", "sky.jpg", writeJpeg, 0.4}};
    if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
        const std::vector<uint16_t> grey = starField();
        for (const Format& format : formats)
            if (!format.write((std::filesystem::path(argv[2]) / format.fileName).string(), grey))
                return 1;
        return 0;
    }
    const std::filesystem::path folder =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "noctiplex-benchmark";
    std::filesystem::create_directories(folder);
    const char* imageMagickEnv = std::getenv("IMAGEMAGICK_CONVERT");
    const std::string imageMagick = imageMagickEnv ? imageMagickEnv : IMAGEMAGICK_DEFAULT;
    // In a process of its own: a spawned child shares our memory until it execs, so our own peak
    // would count in the peaks measured below.
    std::printf("Generating a %ux%u star field in %s\n", WIDTH, HEIGHT, folder.c_str());
    if (!measure({self, "--generate", folder.string()}).ok) {
        std::printf("The images could not be written\n");
        return 1;
    }
    std::printf("%-16s %7s %7s %6s %5s | %8s %8s %6s | %8s %7s\n", "input", "ours s", "IM s", "ratio", "goal",
                "ours MiB", "IM MiB", "ratio", "goal MiB", "of goal");
    int failures = 0;
    for (const Format& format : formats) {
        const std::string input = (folder / format.fileName).string();
        const Run ours = best({self, "--convert", input, (folder / "ours.fits").string()});
        const Run theirs = best({imageMagick, input, (folder / "imagemagick.fits").string()});
        if (!ours.ok || !theirs.ok) {
            std::printf("%-16s failed (ours %d, ImageMagick %d)\n", format.name, ours.ok, theirs.ok);
            ++failures;
            continue;
        }
        const double bufferMiB = double(WIDTH) * HEIGHT * 2 / (1024.0 * 1024.0);
        const double goalMiB = bufferMiB * MEMORY_ALLOWANCE + MEMORY_BASE_MIB;
        const double timeRatio = ours.seconds / theirs.seconds;
        std::printf("%-16s %7.2f %7.2f %6.2f %5.2f | %8.1f %8.1f %6.2f | %8.1f %7.2f\n", format.name, ours.seconds,
                    theirs.seconds, timeRatio, format.timeGoal, ours.peakMiB, theirs.peakMiB,
                    ours.peakMiB / theirs.peakMiB, goalMiB, ours.peakMiB / goalMiB);
        if (timeRatio > format.timeGoal || ours.peakMiB > goalMiB)
            ++failures;
    }
    // What a conversion process takes before any image: the program and its libraries.
    const Run empty = measure({self, "--convert", (folder / "missing").string(), (folder / "ours.fits").string()});
    std::printf("our process without an image: %.1f MiB\n", empty.peakMiB);
    std::printf("ratio = ours / ImageMagick (below 1 is better); goal = the most time ratio allowed; "
                "of goal = our peak / (16-bit buffer + 10%% + 16 MiB)\n");
    return failures == 0 ? 0 : 1;
}
