#include "ImageFiles.h"

#include "FileCloser.h"

#include <QFile>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

namespace ImageFiles {

namespace {

constexpr int JPEG_QUALITY = 100;

File openForWriting(const QString& path)
{
    return File(std::fopen(QFile::encodeName(path).constData(), "wb"));
}

bool encodePng(png_structp png, png_infop info, FILE* file, uint32_t width, uint32_t height, int colorType,
               int bitDepth, const Bytes& rows, const std::vector<uint8_t>& paletteRgb, bool interlaced)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!paletteRgb.empty())
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(paletteRgb.data()),
                     static_cast<int>(paletteRgb.size() / 3));
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y)
            png_write_row(png, rows.data() + y * rowBytes);
    png_write_end(png, info);
    return true;
}

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFailed(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

bool encodeJpeg(jpeg_compress_struct* cinfo, JpegError* error, FILE* file, uint32_t width, uint32_t height,
                int components, const Bytes& pixels)
{
    cinfo->err = jpeg_std_error(&error->pub);
    error->pub.error_exit = jpegFailed;
    if (setjmp(error->jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = components;
    cinfo->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, JPEG_QUALITY, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo->next_scanline * width * components);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

bool writeTiffPage(TIFF* tiff, const TiffPage& page)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, page.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    const uint32_t rowsPerStrip = page.rowsPerStrip == 0 ? page.height : page.rowsPerStrip;
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
    if (page.samplesPerPixel == 4 || page.samplesPerPixel == 2) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!page.colormap.empty()) {
        const size_t n = page.colormap.size() / 3;
        std::vector<uint16_t> map = page.colormap;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    Bytes pixels = page.pixels;
    const uint32_t planes = page.planar ? page.samplesPerPixel : 1;
    const size_t planeBytes = pixels.size() / planes;
    const size_t rowBytes = planeBytes / page.height;
    const uint32_t stripsPerPlane = (page.height + rowsPerStrip - 1) / rowsPerStrip;
    for (uint32_t plane = 0; plane < planes; ++plane)
        for (uint32_t strip = 0; strip < stripsPerPlane; ++strip) {
            const uint32_t rows = std::min(rowsPerStrip, page.height - strip * rowsPerStrip);
            uint8_t* start = pixels.data() + plane * planeBytes + size_t{strip} * rowsPerStrip * rowBytes;
            if (TIFFWriteEncodedStrip(tiff, plane * stripsPerPlane + strip, start,
                                      static_cast<tmsize_t>(rows * rowBytes)) < 0)
                return false;
        }
    return TIFFWriteDirectory(tiff) != 0;
}

} // namespace

bool writePng(const QString& path, uint32_t width, uint32_t height, int colorType, int bitDepth, const Bytes& rows,
              const std::vector<uint8_t>& paletteRgb, bool interlaced)
{
    const File file = openForWriting(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = file && info && encodePng(png, info, file.get(), width, height, colorType, bitDepth, rows, paletteRgb, interlaced);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return ok;
}

bool writeJpeg(const QString& path, uint32_t width, uint32_t height, int components, const Bytes& pixels)
{
    const File file = openForWriting(path);
    const auto cinfo = std::make_unique<jpeg_compress_struct>();
    const auto error = std::make_unique<JpegError>();
    return file && encodeJpeg(cinfo.get(), error.get(), file.get(), width, height, components, pixels);
}

bool writeTiff(const QString& path, const std::vector<TiffPage>& pages)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    bool ok = true;
    for (const TiffPage& page : pages)
        ok = ok && writeTiffPage(tiff, page);
    TIFFClose(tiff);
    return ok;
}

Bytes pngChunk(const char* type, const Bytes& data)
{
    const auto bigEndian32 = [](uint8_t* at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    Bytes chunk(4 + 4 + data.size() + 4);
    bigEndian32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(chunk.data() + 4, type, 4);
    if (!data.empty())
        std::memcpy(chunk.data() + 8, data.data(), data.size());
    bigEndian32(chunk.data() + 8 + data.size(),
                static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size()))));
    return chunk;
}

Bytes withPngChunk(const Bytes& png, const char* type, const Bytes& data)
{
    // The signature (8 bytes) and IHDR (25 bytes) come first.
    constexpr size_t AFTER_IHDR = 8 + 25;
    Bytes bytes(png.begin(), png.begin() + AFTER_IHDR);
    const Bytes chunk = pngChunk(type, data);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    bytes.insert(bytes.end(), png.begin() + AFTER_IHDR, png.end());
    return bytes;
}

Bytes zlibCompressed(const Bytes& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes compressed(size);
    if (compress(compressed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK)
        return {};
    compressed.resize(size);
    return compressed;
}

Bytes samples16(std::initializer_list<uint16_t> values, bool bigEndian)
{
    Bytes bytes;
    for (const uint16_t value : values) {
        const auto low = static_cast<uint8_t>(value & 0xFF);
        const auto high = static_cast<uint8_t>(value >> 8);
        bytes.push_back(bigEndian ? high : low);
        bytes.push_back(bigEndian ? low : high);
    }
    return bytes;
}

Bytes raw(const char* magic, uint32_t width, uint32_t height, const Bytes& pixels)
{
    Bytes bytes(magic, magic + 4);
    for (const uint32_t value : {width, height})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

bool writeBytes(const QString& path, const Bytes& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

Bytes readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return Bytes(all.begin(), all.end());
}

} // namespace ImageFiles
