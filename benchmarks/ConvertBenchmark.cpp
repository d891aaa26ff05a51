// Times Convert against ImageMagick's `convert in out.fits` on a 24-megapixel synthetic star field
// saved as a 16-bit RGB TIFF, a 16-bit RGB PNG and an 8-bit RGB JPEG, each conversion in a fresh
// process so that its peak memory (maximum resident set) is its own; then times Convert alone on
// small hostile files whose cost used to follow the file or its claims rather than its data, and a
// TIFF of a million strips against the same pixels in one strip.
// Usage: convert_benchmark [work folder]   (see benchmarks/README.md)
#include "Convert.h"
#include "ImageFiles.h"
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
#include <zlib.h>
#include <zstd.h>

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

// Bombs: a few MB on disk, each of which used to cost a minute.
constexpr uint64_t ZERO_BLOCK = 4 << 20;
constexpr int TRAILING_ZERO_BLOCKS = 2560; // 10 GiB of zeros after the one pixel
constexpr size_t TEXT_BYTES = 7900000;    // just within libpng's limit for one chunk
constexpr int TEXT_CHUNKS = 1200;
constexpr uint32_t SCAN_BOMB_SIDE = 16000;
constexpr int JPEG_MAX_SUCCESSIVE_BIT = 13;
constexpr uint32_t HUGE_TILE_SIDE = 32768;
constexpr uint32_t WIDE_ROW_PIXELS = 300000000;
constexpr uint32_t STRIPS = 1000000;
constexpr uint32_t STRIP_WIDTH = 16;
constexpr double STRIPS_TIME_GOAL = 3.0;
constexpr double BOMB_SECONDS = 1.0;
constexpr double BOMB_PEAK_MIB = 128.0;

void appendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data)
{
    const auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(static_cast<uint32_t>(data.size()));
    const size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(static_cast<uint32_t>(crc32(0, png.data() + typeAt, static_cast<uInt>(4 + data.size()))));
}

// A one-pixel 8-bit grey PNG with `extra` chunks before its image data, which is split into IDAT
// chunks of 1 MiB (libpng refuses a single one much longer than the image needs).
std::vector<uint8_t> onePixelPng(const std::vector<std::pair<const char*, std::vector<uint8_t>>>& extra,
                                 const std::vector<uint8_t>& idat)
{
    constexpr size_t IDAT_CHUNK = 1 << 20;
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    appendChunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, PNG_COLOR_TYPE_GRAY, 0, 0, 0});
    for (const auto& [type, data] : extra)
        appendChunk(png, type, data);
    for (size_t at = 0; at < idat.size(); at += IDAT_CHUNK)
        appendChunk(png, "IDAT",
                    std::vector<uint8_t>(idat.begin() + static_cast<long>(at),
                                         idat.begin() + static_cast<long>(std::min(idat.size(), at + IDAT_CHUNK))));
    appendChunk(png, "IEND", {});
    return png;
}

std::vector<uint8_t> deflated(const std::vector<uint8_t>& bytes, z_stream& stream, int flush)
{
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    return out;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    const bool ok = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return file && std::fclose(file) == 0 && ok;
}

// One pixel, then the same image stream goes on with 10 GiB of deflated zeros: copies of one
// block that ends with a full flush form a valid stream.
bool writeTrailingZerosPng(const std::string& path, const std::vector<uint16_t>&)
{
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    std::vector<uint8_t> idat = deflated({0, 77}, stream, Z_FULL_FLUSH);
    const std::vector<uint8_t> zeros = deflated(std::vector<uint8_t>(ZERO_BLOCK, 0), stream, Z_FULL_FLUSH);
    const std::vector<uint8_t> end = deflated({}, stream, Z_FINISH);
    deflateEnd(&stream);
    for (int i = 0; i < TRAILING_ZERO_BLOCKS; ++i)
        idat.insert(idat.end(), zeros.begin(), zeros.end());
    idat.insert(idat.end(), end.begin(), end.end());
    return writeBytes(path, onePixelPng({}, idat));
}

// One pixel after 1,200 zTXt chunks, each of which inflates to 7.9 MB.
bool writeTextChunksPng(const std::string& path, const std::vector<uint16_t>&)
{
    std::vector<uint8_t> ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    std::vector<uint8_t> text(compressBound(TEXT_BYTES));
    uLongf size = text.size();
    if (compress(text.data(), &size, std::vector<uint8_t>(TEXT_BYTES, 'a').data(), TEXT_BYTES) != Z_OK)
        return false;
    ztxt.insert(ztxt.end(), text.begin(), text.begin() + static_cast<long>(size));
    std::vector<uint8_t> idat(compressBound(2));
    uLongf idatSize = idat.size();
    const uint8_t pixelRow[] = {0, 77};
    if (compress(idat.data(), &idatSize, pixelRow, 2) != Z_OK)
        return false;
    idat.resize(idatSize);
    return writeBytes(path, onePixelPng(std::vector(TEXT_CHUNKS, std::pair{"zTXt", ztxt}), idat));
}

// Entropy-coded bits with JPEG's byte stuffing (a 0 after every 0xFF), padded with ones.
class JpegBits {
public:
    explicit JpegBits(std::vector<uint8_t>& out) : m_out(out) {}
    ~JpegBits()
    {
        while (m_count != 0)
            put(1, 1);
    }
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            m_byte = static_cast<uint8_t>(m_byte << 1 | ((value >> i) & 1));
            if (++m_count == 8) {
                m_out.push_back(m_byte);
                if (m_byte == 0xFF)
                    m_out.push_back(0);
                m_byte = 0;
                m_count = 0;
            }
        }
    }

private:
    std::vector<uint8_t>& m_out;
    uint8_t m_byte = 0;
    int m_count = 0;
};

void appendSegment(std::vector<uint8_t>& jpeg, uint8_t marker, const std::vector<uint8_t>& data)
{
    const size_t length = data.size() + 2;
    jpeg.insert(jpeg.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    jpeg.insert(jpeg.end(), data.begin(), data.end());
}

// A valid progressive 16000 x 16000 grey JPEG of 883 scans and under a megabyte: every block
// is zero, its DC in one bit, and each AC coefficient has a first scan and 13 refinements, each
// scan a few hundred runs of 16,384 to 32,767 empty blocks.
bool writeScanBomb(const std::string& path, const std::vector<uint16_t>&)
{
    const uint8_t side[] = {static_cast<uint8_t>(SCAN_BOMB_SIDE >> 8), static_cast<uint8_t>(SCAN_BOMB_SIDE)};
    const uint32_t blocks = (SCAN_BOMB_SIDE / 8) * (SCAN_BOMB_SIDE / 8);
    std::vector<uint8_t> jpeg = {0xFF, 0xD8};
    std::vector<uint8_t> quant = {0};
    quant.resize(65, 1);
    appendSegment(jpeg, 0xDB, quant);
    appendSegment(jpeg, 0xC2, {8, side[0], side[1], side[0], side[1], 1, 1, 0x11, 0});
    // One code of one bit in each table: DC difference 0, and a run of 2^14 + n empty blocks.
    std::vector<uint8_t> dc = {0x00, 1};
    dc.resize(17, 0);
    dc.push_back(0);
    std::vector<uint8_t> ac = {0x10, 1};
    ac.resize(17, 0);
    ac.push_back(0xE0);
    appendSegment(jpeg, 0xC4, dc);
    appendSegment(jpeg, 0xC4, ac);
    appendSegment(jpeg, 0xDA, {1, 1, 0x00, 0, 0, 0});
    {
        JpegBits bits(jpeg);
        for (uint32_t b = 0; b < blocks; ++b)
            bits.put(0, 1);
    }
    constexpr uint32_t SHORTEST_RUN = 1 << 14;
    constexpr uint32_t LONGEST_RUN = (1 << 15) - 1;
    for (int k = 1; k < 64; ++k)
        for (int high = 0; high <= JPEG_MAX_SUCCESSIVE_BIT; ++high) {
            const int ah = high == 0 ? 0 : JPEG_MAX_SUCCESSIVE_BIT - high + 1;
            const int al = JPEG_MAX_SUCCESSIVE_BIT - high;
            appendSegment(jpeg, 0xDA, {1, 1, 0x00, static_cast<uint8_t>(k), static_cast<uint8_t>(k),
                                       static_cast<uint8_t>(ah << 4 | al)});
            JpegBits bits(jpeg);
            for (uint32_t left = blocks; left > 0;) {
                // The last two runs share what is left, so that each stays within 2^14 to 2^15 - 1.
                const uint32_t run = left > 2 * LONGEST_RUN ? LONGEST_RUN : left > LONGEST_RUN ? left / 2 : left;
                bits.put(0, 1);
                bits.put(run - SHORTEST_RUN, 14);
                left -= run;
            }
        }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return writeBytes(path, jpeg);
}

// A progressive arithmetic-coded 16000 x 16000 colour JPEG of a few hundred bytes: its headers
// and no scan data at all.
bool writeArithmeticHeaders(const std::string& path, const std::vector<uint16_t>&)
{
    const QString source = QString::fromStdString(path + ".source");
    const bool ok = ImageFiles::writeJpegWith(source, 16, 16, 3, std::vector<uint8_t>(16 * 16 * 3, 90),
                                              {.progressiveScans = 6, .arithmetic = true});
    const std::vector<uint8_t> headers = ImageFiles::jpegHeadersOnly(ImageFiles::readBytes(source), SCAN_BOMB_SIDE,
                                                                     SCAN_BOMB_SIDE);
    std::filesystem::remove(path + ".source");
    return ok && writeBytes(path, headers);
}

// A lossless-JPEG DNG (named .nef) of 4000 x 4000 photosites with 16 bytes of scan data, its
// strip padded to the size that deflate could hold them in.
bool writeDamagedDng(const std::string& path, const std::vector<uint16_t>&)
{
    constexpr uint32_t SIDE = 4000;
    constexpr size_t STRIP_BYTES = 252000;
    return ImageFiles::writeLosslessJpegDng(QString::fromStdString(path), SIDE, SIDE, std::vector<uint8_t>(16, 0),
                                            STRIP_BYTES);
}

// A one-page TIFF of `width` x `height` 8-bit pixels whose one strip or tile holds a Zstandard
// frame of a few zero bytes: far less than the pixels claimed.
bool writeZstdTiff(const std::string& path, uint32_t width, uint32_t height, uint32_t tileSide, bool palette)
{
    std::vector<uint8_t> frame(ZSTD_compressBound(16));
    const std::vector<uint8_t> zeros(16, 0);
    frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 19));
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_MINISBLACK);
    std::vector<uint16_t> colormap(3 * 256, 0);
    if (palette)
        TIFFSetField(tiff, TIFFTAG_COLORMAP, colormap.data(), colormap.data() + 256, colormap.data() + 512);
    if (tileSide != 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tileSide);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tileSide);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    }
    const tmsize_t written = tileSide != 0 ? TIFFWriteRawTile(tiff, 0, frame.data(), tmsize_t(frame.size()))
                                           : TIFFWriteRawStrip(tiff, 0, frame.data(), tmsize_t(frame.size()));
    const bool ok = written >= 0 && TIFFWriteDirectory(tiff) != 0;
    TIFFClose(tiff);
    return ok;
}

// One pixel in one 32768 x 32768 tile.
bool writeHugeTileTiff(const std::string& path, const std::vector<uint16_t>&)
{
    return writeZstdTiff(path, 1, 1, HUGE_TILE_SIDE, false);
}

// A palette row of 300,000,000 pixels.
bool writeWidePaletteTiff(const std::string& path, const std::vector<uint16_t>&)
{
    return writeZstdTiff(path, WIDE_ROW_PIXELS, 1, 0, true);
}

// 16 x 1,000,000 grey pixels, uncompressed, in strips of `rowsPerStrip` rows.
bool writeStripsTiff(const std::string& path, uint32_t rowsPerStrip)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, STRIP_WIDTH);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, STRIPS);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<uint8_t> row(STRIP_WIDTH);
    bool ok = true;
    for (uint32_t y = 0; y < STRIPS && ok; ++y) {
        for (uint32_t x = 0; x < STRIP_WIDTH; ++x)
            row[x] = static_cast<uint8_t>(x * 7 + y);
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
    TIFFClose(tiff);
    return ok;
}

bool writeManyStripsTiff(const std::string& path, const std::vector<uint16_t>&)
{
    return writeStripsTiff(path, 1);
}

bool writeOneStripTiff(const std::string& path, const std::vector<uint16_t>&)
{
    return writeStripsTiff(path, STRIPS);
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
    const Format bombs[] = {{"PNG 10 GiB tail", "tail.png", writeTrailingZerosPng, 0},
                            {"PNG zTXt x1200", "text.png", writeTextChunksPng, 0},
                            {"JPEG 883 scans", "scans.jpg", writeScanBomb, 0},
                            {"JPEG arith head", "arithmetic.jpg", writeArithmeticHeaders, 0},
                            {"DNG 16 B of scan", "damaged.nef", writeDamagedDng, 0},
                            {"TIFF 32768² tile", "tile.tif", writeHugeTileTiff, 0},
                            {"TIFF 3e8 palette", "wide.tif", writeWidePaletteTiff, 0}};
    const Format strips[] = {{"TIFF 1 strip", "one-strip.tif", writeOneStripTiff, 0},
                             {"TIFF 1e6 strips", "strips.tif", writeManyStripsTiff, STRIPS_TIME_GOAL}};
    if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
        const std::vector<uint16_t> grey = starField();
        for (const Format& format : formats)
            if (!format.write((std::filesystem::path(argv[2]) / format.fileName).string(), grey))
                return 1;
        for (const Format& bomb : bombs)
            if (!bomb.write((std::filesystem::path(argv[2]) / bomb.fileName).string(), {}))
                return 1;
        for (const Format& file : strips)
            if (!file.write((std::filesystem::path(argv[2]) / file.fileName).string(), {}))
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
    // The bombs: whether each converts or is refused, it must end quickly and in little memory.
    std::printf("\n%-16s %9s %7s %5s | %8s %8s | %s\n", "bomb", "file MB", "ours s", "goal", "ours MiB", "goal MiB",
                "result");
    for (const Format& bomb : bombs) {
        const std::string input = (folder / bomb.fileName).string();
        const Run run = measure({self, "--convert", input, (folder / "ours.fits").string()});
        const double fileMB = double(std::filesystem::file_size(input)) / 1e6;
        std::printf("%-16s %9.2f %7.2f %5.2f | %8.1f %8.1f | %s\n", bomb.name, fileMB, run.seconds, BOMB_SECONDS,
                    run.peakMiB, BOMB_PEAK_MIB, run.ok ? "converted" : "refused");
        if (run.seconds > BOMB_SECONDS || run.peakMiB > BOMB_PEAK_MIB)
            ++failures;
    }
    // The same 16 x 1,000,000 pixels in one strip and in a million: the strips may cost a few
    // times the time, not a system call each.
    std::printf("\n%-16s %7s %6s %5s | %8s\n", "strips", "ours s", "ratio", "goal", "ours MiB");
    double oneStripSeconds = 0;
    for (const Format& file : strips) {
        const Run run = best({self, "--convert", (folder / file.fileName).string(), (folder / "ours.fits").string()});
        if (!run.ok) {
            std::printf("%-16s failed\n", file.name);
            ++failures;
            continue;
        }
        if (file.timeGoal == 0)
            oneStripSeconds = run.seconds;
        const double ratio = oneStripSeconds > 0 ? run.seconds / oneStripSeconds : 0;
        std::printf("%-16s %7.2f %6.2f %5.2f | %8.1f\n", file.name, run.seconds, ratio, file.timeGoal, run.peakMiB);
        if (file.timeGoal != 0 && (oneStripSeconds == 0 || ratio > file.timeGoal))
            ++failures;
    }
    // What a conversion process takes before any image: the program and its libraries.
    const Run empty = measure({self, "--convert", (folder / "missing").string(), (folder / "ours.fits").string()});
    std::printf("our process without an image: %.1f MiB\n", empty.peakMiB);
    std::printf("ratio = ours / ImageMagick (below 1 is better); goal = the most time ratio allowed; "
                "of goal = our peak / (16-bit buffer + 10%% + 16 MiB)\n");
    return failures == 0 ? 0 : 1;
}
