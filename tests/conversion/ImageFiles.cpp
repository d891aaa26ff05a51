/*
 * Builds test inputs: PNG, JPEG, TIFF and DNG files written through libpng, libjpeg and libtiff,
 * plus byte streams assembled by hand, such as PNG chunks, a lossless-JPEG strip, JPEG headers
 * with no scan, zlib and zstd data and a small raw format. File writers take a path and return
 * false on failure, while byte builders return Bytes that writeBytes stores and readBytes loads
 * back. The libpng and libjpeg encoders catch library errors with setjmp/longjmp and turn them
 * into a false return. The public JPEG writers own the output file and the library structures, and
 * pass them to encodeJpeg.
 */
#include "ImageFiles.h"

#include "FileCloser.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
#include <zstd.h>

namespace ImageFiles {

namespace {

// Quality 100, used with baseline-compatible tables.
constexpr int JPEG_QUALITY = 100;
// What libjpeg's own progression gives a grey image.
constexpr int SIMPLE_PROGRESSION_SCANS = 6;

// The wrapped pointer is null when fopen fails, which callers test before encoding.
File openForWriting(const QString& path)
{
    return File(std::fopen(QFile::encodeName(path).constData(), "wb"));
}

bool encodePng(png_structp png, png_infop info, FILE* file, uint32_t width, uint32_t height, int colorType,
               int bitDepth, const Bytes& rows, const std::vector<uint8_t>& paletteRgb, bool interlaced)
{
    // libpng jumps back here on an error; png and info are then destroyed by writePng, just as on
    // success.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!paletteRgb.empty())
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(paletteRgb.data()),
                     static_cast<int>(paletteRgb.size() / 3));
    png_write_info(png, info);
    // With Adam7 this returns 7 and every row is passed once per pass, libpng taking the pixels
    // each pass needs; without interlacing it returns 1.
    const int passes = png_set_interlace_handling(png);
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y)
            png_write_row(png, rows.data() + y * rowBytes);
    png_write_end(png, info);
    return true;
}

// pub comes first, so cinfo->err can be cast back to reach jump.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFailed(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// A DC scan, a first scan of each AC coefficient with one bit held back, then the refinements of
// that bit, as many as make up `count` scans.
std::vector<jpeg_scan_info> scanScript(int count)
{
    // One scan covers a single coefficient of component 0 only, by spectral selection (Ss = Se)
    // with successive approximation bits Ah and Al.
    const auto scan = [](int coefficient, int ah, int al) {
        return jpeg_scan_info{
            .comps_in_scan = 1, .component_index = {0}, .Ss = coefficient, .Se = coefficient, .Ah = ah, .Al = al};
    };
    std::vector<jpeg_scan_info> scans = {scan(0, 0, 0)};
    // The DC scan and the 63 first AC scans make 64 scans, whatever count is asked for.
    for (int k = 1; k < 64; ++k)
        scans.push_back(scan(k, 0, 1));
    // Refinements are added until count is reached, at most 63 of them; count 70 gives 64 + 6 = 70
    // scans, so 127 is the most.
    for (int k = 1; k < 64 && static_cast<int>(scans.size()) < count; ++k)
        scans.push_back(scan(k, 1, 0));
    return scans;
}

bool encodeJpeg(jpeg_compress_struct* cinfo, JpegError* error, FILE* file, uint32_t width, uint32_t height,
                int components, const Bytes& pixels, JpegOptions options = {})
{
    const int progressiveScans = options.progressiveScans;
    // Declared before setjmp and kept until compression ends, because cinfo->scan_info points into
    // it.
    std::vector<jpeg_scan_info> scans;
    cinfo->err = jpeg_std_error(&error->pub);
    error->pub.error_exit = jpegFailed;
    // libjpeg errors jump back here through jpegFailed; the compress object is destroyed and false
    // returned.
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
    // The defaults depend on in_color_space, so the colour space is set first; the later settings
    // override the defaults.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, JPEG_QUALITY, TRUE);
    // Six scans use libjpeg's own progression; any other positive count uses scanScript, and 0
    // leaves the image baseline.
    if (progressiveScans == SIMPLE_PROGRESSION_SCANS) {
        jpeg_simple_progression(cinfo);
    } else if (progressiveScans > 0) {
        scans = scanScript(progressiveScans);
        cinfo->scan_info = scans.data();
        cinfo->num_scans = static_cast<int>(scans.size());
    }
    // Dense sampling writes factors for three components, giving the first 4 x 1, the second 1 x 4
    // and the third 1 x 1, with optimised Huffman tables.
    if (options.dense) {
        const int factors[3][2] = {{4, 1}, {1, 4}, {1, 1}};
        for (int c = 0; c < 3; ++c) {
            cinfo->comp_info[c].h_samp_factor = factors[c][0];
            cinfo->comp_info[c].v_samp_factor = factors[c][1];
        }
        cinfo->optimize_coding = TRUE;
    }
    cinfo->arith_code = options.arithmetic ? TRUE : FALSE;
    // The restart interval is counted in MCUs, and 0 means no restart markers.
    cinfo->restart_interval = options.restartInterval;
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < height) {
        // Rows are taken from pixels packed width times components bytes apart.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo->next_scanline * width * components);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

// Each tile cut out of the page's packed rows bit by bit, the parts beyond the page zero.
bool writeTiles(TIFF* tiff, const TiffPage& page, uint32_t planes, size_t planeBytes, size_t rowBytes)
{
    // Bits per pixel within one plane: a planar page stores one sample per plane, while 4-bit RGB
    // stored contiguously gives 12.
    const uint32_t pixelBits = page.bitsPerSample * (page.planar ? 1 : page.samplesPerPixel);
    // Tile rows round up to whole bytes; 16 pixels of 12 bits is 192 bits, i.e. 24 bytes.
    const size_t tileRowBytes = (size_t{page.tileWidth} * pixelBits + 7) / 8;
    // Bits are numbered from the most significant bit of each byte, as packed TIFF rows store
    // them.
    const auto bit = [](const uint8_t* bytes, size_t index) { return (bytes[index / 8] >> (7 - index % 8)) & 1; };
    for (uint32_t plane = 0; plane < planes; ++plane)
        for (uint32_t top = 0; top < page.height; top += page.tileLength)
            for (uint32_t left = 0; left < page.width; left += page.tileWidth) {
                // The tile starts zeroed, so rows and columns past the page's edge stay 0.
                Bytes tile(tileRowBytes * page.tileLength, 0);
                for (uint32_t r = 0; r < page.tileLength && top + r < page.height; ++r) {
                    const uint8_t* row = page.pixels.data() + plane * planeBytes + (top + r) * rowBytes;
                    for (uint32_t c = 0; c < page.tileWidth && left + c < page.width; ++c)
                        for (uint32_t b = 0; b < pixelBits; ++b)
                            if (bit(row, size_t{left + c} * pixelBits + b)) {
                                // The bit's position within the tile: r full tile rows in, plus c
                                // pixels of pixelBits into the row.
                                const size_t at = r * tileRowBytes * 8 + size_t{c} * pixelBits + b;
                                tile[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
                            }
                }
                // The tile is placed by its top-left pixel; the plane becomes the sample index.
                if (TIFFWriteTile(tiff, tile.data(), left, top, 0, static_cast<uint16_t>(plane)) < 0)
                    return false;
            }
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
    // The page is tiled only when both tile sides are nonzero; otherwise it is written in strips.
    const bool tiled = page.tileWidth != 0 && page.tileLength != 0;
    // A rowsPerStrip of 0 puts the whole page in one strip.
    const uint32_t rowsPerStrip = page.rowsPerStrip == 0 ? page.height : page.rowsPerStrip;
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, page.tileWidth);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, page.tileLength);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    }
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
    // With 2 or 4 samples per pixel, the last sample is declared as unassociated alpha.
    if (page.samplesPerPixel == 4 || page.samplesPerPixel == 2) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!page.colormap.empty()) {
        const size_t n = page.colormap.size() / 3;
        // A copy is passed because TIFFSetField takes non-const arrays.
        std::vector<uint16_t> map = page.colormap;
        // colormap holds three tables one after another, red, green and blue, each of n entries.
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Stored data is written raw, one piece per strip or tile in index order, and pixels are
    // ignored.
    if (!page.storedData.empty()) {
        for (size_t i = 0; i < page.storedData.size(); ++i) {
            auto* data = const_cast<uint8_t*>(page.storedData[i].data());
            const auto size = static_cast<tmsize_t>(page.storedData[i].size());
            const auto index = static_cast<uint32_t>(i);
            if ((tiled ? TIFFWriteRawTile(tiff, index, data, size) : TIFFWriteRawStrip(tiff, index, data, size)) < 0)
                return false;
        }
        return TIFFWriteDirectory(tiff) != 0;
    }
    // A copy is passed because libtiff's encoded write takes a non-const buffer.
    Bytes pixels = page.pixels;
    const uint32_t planes = page.planar ? page.samplesPerPixel : 1;
    // Pixels are split evenly into planes and rows; a 3-plane 8-bit 10 x 4 page has 120 bytes, so
    // 40 per plane and 10 per row.
    const size_t planeBytes = pixels.size() / planes;
    const size_t rowBytes = planeBytes / page.height;
    if (tiled)
        return writeTiles(tiff, page, planes, planeBytes, rowBytes) && TIFFWriteDirectory(tiff) != 0;
    // Strips per plane round up; 10 rows at 4 per strip give 3 strips, the last holding 2 rows.
    const uint32_t stripsPerPlane = (page.height + rowsPerStrip - 1) / rowsPerStrip;
    for (uint32_t plane = 0; plane < planes; ++plane)
        for (uint32_t strip = 0; strip < stripsPerPlane; ++strip) {
            const uint32_t rows = std::min(rowsPerStrip, page.height - strip * rowsPerStrip);
            uint8_t* start = pixels.data() + plane * planeBytes + size_t{strip} * rowsPerStrip * rowBytes;
            // Strips are numbered plane by plane: every strip of plane 0 first, then plane 1's.
            if (TIFFWriteEncodedStrip(tiff, plane * stripsPerPlane + strip, start,
                                      static_cast<tmsize_t>(rows * rowBytes)) < 0)
                return false;
        }
    return TIFFWriteDirectory(tiff) != 0;
}

// The tags of a one-strip 16-bit DNG whose photosites lie in an RGGB Bayer pattern.
void setBayerDngTags(TIFF* tiff, uint32_t width, uint32_t height, uint16_t compression)
{
    static const uint8_t dngVersion[] = {1, 4, 0, 0};
    static const uint16_t repeat[] = {2, 2};
    // Colour indices of the 2 x 2 repeat, in row order: 0 red, 1 green, 1 green, 2 blue.
    static const uint8_t rggb[] = {0, 1, 1, 2};
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // All rows go in one strip.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_MAKE, "Noctiplex");
    TIFFSetField(tiff, TIFFTAG_MODEL, "Synthetic");
    TIFFSetField(tiff, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Noctiplex Synthetic");
    TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
    TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, rggb);
}

} // namespace

bool writePng(const QString& path, uint32_t width, uint32_t height, int colorType, int bitDepth, const Bytes& rows,
              const std::vector<uint8_t>& paletteRgb, bool interlaced)
{
    const File file = openForWriting(path);
    // Without error callbacks, libpng's default error handling jumps to png_jmpbuf, which
    // encodePng sets.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = file && info && encodePng(png, info, file.get(), width, height, colorType, bitDepth, rows, paletteRgb, interlaced);
    // Each pointer is passed only when it was created, so a failed creation is not destroyed.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return ok;
}

bool writeJpeg(const QString& path, uint32_t width, uint32_t height, int components, const Bytes& pixels)
{
    const File file = openForWriting(path);
    const auto cinfo = std::make_unique<jpeg_compress_struct>();
    const auto error = std::make_unique<JpegError>();
    // The file is tested first; cinfo and error are freed on return whether or not encoding
    // succeeded.
    return file && encodeJpeg(cinfo.get(), error.get(), file.get(), width, height, components, pixels);
}

bool writeJpegWith(const QString& path, uint32_t width, uint32_t height, int components, const Bytes& pixels,
                   const JpegOptions& options)
{
    const File file = openForWriting(path);
    const auto cinfo = std::make_unique<jpeg_compress_struct>();
    const auto error = std::make_unique<JpegError>();
    return file && encodeJpeg(cinfo.get(), error.get(), file.get(), width, height, components, pixels, options);
}

bool writeProgressiveJpeg(const QString& path, uint32_t width, uint32_t height, const Bytes& pixels, int scans)
{
    const File file = openForWriting(path);
    const auto cinfo = std::make_unique<jpeg_compress_struct>();
    const auto error = std::make_unique<JpegError>();
    return file &&
           encodeJpeg(cinfo.get(), error.get(), file.get(), width, height, 1, pixels, {.progressiveScans = scans});
}

bool writeDenseJpeg(const QString& path, uint32_t width, uint32_t height, const Bytes& pixels)
{
    const File file = openForWriting(path);
    const auto cinfo = std::make_unique<jpeg_compress_struct>();
    const auto error = std::make_unique<JpegError>();
    // Always three components, with the dense sampling factors and optimised coding.
    return file && encodeJpeg(cinfo.get(), error.get(), file.get(), width, height, 3, pixels, {.dense = true});
}

bool writeDng(const QString& path, uint32_t width, uint32_t height, const std::vector<uint16_t>& photosites)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    // XYZ to linear sRGB (D65): the camera's colours are sRGB's, so LibRaw changes none of them.
    static const float xyzToSrgb[] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                      0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
    static const float neutral[] = {1.0f, 1.0f, 1.0f};
    setBayerDngTags(tiff, width, height, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, xyzToSrgb);
    TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, 21); // D65
    TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    // A white level of 65535 makes the whole 16-bit range usable.
    TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, std::array<uint32_t, 1>{65535}.data());
    // A copy is passed because libtiff takes a non-const buffer.
    std::vector<uint16_t> data = photosites;
    // The strip's size is in bytes: two per photosite.
    const bool ok = TIFFWriteEncodedStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size() * 2)) >= 0 &&
                    TIFFWriteDirectory(tiff) != 0;
    TIFFClose(tiff);
    return ok;
}

Bytes jpegHeadersOnly(const Bytes& jpeg, uint16_t width, uint16_t height)
{
    constexpr uint8_t SOS = 0xDA;
    // Keeps the two-byte start-of-image marker.
    Bytes bytes(jpeg.begin(), jpeg.begin() + 2);
    // Walks segments: each is FF, a marker code and a big-endian length that counts its own two
    // bytes, so four bytes must remain to read one.
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        const uint8_t marker = jpeg[at + 1];
        const size_t end = at + 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
        bytes.insert(bytes.end(), jpeg.begin() + static_cast<long>(at), jpeg.begin() + static_cast<long>(end));
        // Start of frame: C0 to CF but for C4 (Huffman tables), C8 and CC (arithmetic conditioning).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Finds where the copied segment starts in bytes and skips FF, the code, the length
            // and the precision byte; a segment copied at 20 gets its height at 25 and 26 and its
            // width at 27 and 28.
            const size_t sides = bytes.size() - (end - at) + 5;
            bytes[sides] = static_cast<uint8_t>(height >> 8);
            bytes[sides + 1] = static_cast<uint8_t>(height);
            bytes[sides + 2] = static_cast<uint8_t>(width >> 8);
            bytes[sides + 3] = static_cast<uint8_t>(width);
        }
        // The scan header is kept, but nothing that follows it in the source.
        if (marker == SOS)
            break;
        at = end;
    }
    // The end marker follows the scan header directly, leaving the scan with no data.
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    return bytes;
}

bool writeLosslessJpegDng(const QString& path, uint32_t width, uint32_t height, const Bytes& scanData,
                          size_t stripBytes)
{
    const auto put16 = [](Bytes& out, uint32_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    Bytes strip = {0xFF, 0xD8};
    // Lossless, 16 bits, one component sampled 1 x 1 with quantisation table 0 (unused).
    strip.insert(strip.end(), {0xFF, 0xC3, 0, 11, 16});
    put16(strip, height);
    put16(strip, width);
    // Component 1, sampling 0x11, quantisation table 0.
    strip.insert(strip.end(), {1, 1, 0x11, 0});
    // One Huffman code, "0": a difference of 0 from the predicted value.
    strip.insert(strip.end(), {0xFF, 0xC4, 0, 20, 0x00, 1});
    strip.insert(strip.end(), 15, 0);
    strip.push_back(0);
    // One component, table 0, predictor 1 (the pixel to the left), no point transform.
    strip.insert(strip.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 0, 0});
    strip.insert(strip.end(), scanData.begin(), scanData.end());
    strip.insert(strip.end(), {0xFF, 0xD9});
    // Zeros pad the strip to stripBytes and never shrink it; 16 bytes of scan data with 8192 give
    // an 8192-byte strip.
    strip.resize(std::max(strip.size(), stripBytes), 0);

    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    setBayerDngTags(tiff, width, height, COMPRESSION_JPEG);
    const bool ok = TIFFWriteRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0 &&
                    TIFFWriteDirectory(tiff) != 0;
    TIFFClose(tiff);
    return ok;
}

Bytes png(uint32_t width, uint32_t height, int bitDepth, int colorType,
          const std::vector<std::pair<const char*, Bytes>>& chunks, const Bytes& idat)
{
    // The eight-byte PNG signature.
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    // Width then height, each four bytes big-endian.
    for (const uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.push_back(static_cast<uint8_t>(side >> shift));
    // Bit depth and colour type, then compression, filter and interlace methods, all 0.
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(bitDepth), static_cast<uint8_t>(colorType), 0, 0, 0});
    std::vector<std::pair<const char*, Bytes>> all = {{"IHDR", ihdr}};
    all.insert(all.end(), chunks.begin(), chunks.end());
    // Chunks follow in this order: IHDR, the caller's chunks, IDAT and IEND; idat must already be
    // zlib data.
    all.insert(all.end(), {{"IDAT", idat}, {"IEND", {}}});
    for (const auto& [type, data] : all) {
        const Bytes chunk = pngChunk(type, data);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    return bytes;
}

Bytes zlibWithZeros(const Bytes& first, uint64_t zeros)
{
    // Zeros are compressed four MiB at a time.
    constexpr size_t BLOCK = 4 << 20;
    const Bytes block(BLOCK, 0);
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    // Each piece ends with a full flush, after which deflate starts afresh, so copies of one
    // compressed block of zeros form a valid stream.
    const auto deflatePiece = [&](const Bytes& in) {
        // The output has room for deflateBound's worst case plus 16 bytes for the flush.
        Bytes out(deflateBound(&stream, static_cast<uLong>(in.size())) + 16);
        stream.next_in = const_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FULL_FLUSH);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    // No piece ends with Z_FINISH, so the stream has neither a final block nor a checksum.
    Bytes compressed = deflatePiece(first); // begins with the zlib header
    const Bytes zerosBlock = deflatePiece(block);
    deflateEnd(&stream);
    // Zeros are counted in whole blocks, rounding up; 10 MiB gives three blocks, 12 MiB, and 0
    // adds none.
    for (uint64_t done = 0; done < zeros; done += BLOCK)
        compressed.insert(compressed.end(), zerosBlock.begin(), zerosBlock.end());
    return compressed;
}

bool writeTiff(const QString& path, const std::vector<TiffPage>& pages)
{
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tiff)
        return false;
    bool ok = true;
    // After the first failed page no more are written, but the file is still closed.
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
    // Length, type, data, then the CRC, for 12 bytes beyond the data.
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
    // compressBound gives the worst-case size, and compress then shrinks size to the bytes it
    // used.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes compressed(size);
    if (compress(compressed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK)
        return {};
    compressed.resize(size);
    return compressed;
}

Bytes zstdCompressed(const Bytes& bytes)
{
    Bytes compressed(ZSTD_compressBound(bytes.size()));
    // Compressed at level 19; an error yields empty bytes.
    const size_t size = ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 19);
    if (ZSTD_isError(size))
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
        // 0x1234 gives 12 34 when big-endian and 34 12 otherwise.
        bytes.push_back(bigEndian ? high : low);
        bytes.push_back(bigEndian ? low : high);
    }
    return bytes;
}

Bytes raw(const char* magic, uint32_t width, uint32_t height, const Bytes& pixels)
{
    // Four magic bytes, then width and height as 32-bit little-endian; width 300 gives 2C 01 00
    // 00.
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
    // Opening WriteOnly truncates the file; true only when every byte was written.
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

Bytes readBytes(const QString& path)
{
    QFile file(path);
    // A file that fails to open gives empty bytes, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return Bytes(all.begin(), all.end());
}

} // namespace ImageFiles
