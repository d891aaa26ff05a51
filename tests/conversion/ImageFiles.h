#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// Writes small image files with the same libraries the readers use, so each test states its pixels.
namespace ImageFiles {

using Bytes = std::vector<uint8_t>;

// One PNG; `rows` holds the packed rows as libpng takes them (16-bit samples big-endian).
bool writePng(const QString& path, uint32_t width, uint32_t height, int colorType, int bitDepth, const Bytes& rows,
              const std::vector<uint8_t>& paletteRgb = {}, bool interlaced = false);
// One baseline JPEG at quality 100; `components` 1 (grey) or 3 (RGB).
bool writeJpeg(const QString& path, uint32_t width, uint32_t height, int components, const Bytes& pixels);
struct JpegOptions {
    int progressiveScans = 0; // 0: baseline; 6: libjpeg's own progression (grey or colour)
    bool dense = false;       // sampling factors 4 x 1, 1 x 4, 1 x 1 and optimised Huffman tables
    bool arithmetic = false;  // arithmetic coding instead of Huffman
    unsigned restartInterval = 0; // MCUs between restart markers; 0: none
};
// One JPEG at quality 100 coded as `options` say; `components` 1 (grey) or 3 (RGB).
bool writeJpegWith(const QString& path, uint32_t width, uint32_t height, int components, const Bytes& pixels,
                   const JpegOptions& options);
// A progressive grey JPEG at quality 100 of `scans` scans (6 to 127): libjpeg's own progression
// for 6, otherwise a DC scan, a first scan of each AC coefficient and refinements up to the count.
bool writeProgressiveJpeg(const QString& path, uint32_t width, uint32_t height, const Bytes& pixels, int scans);
// An RGB JPEG with sampling factors 4 x 1, 1 x 4 and 1 x 1 and optimised Huffman tables: about the
// fewest bits a JPEG can spend on a flat picture.
bool writeDenseJpeg(const QString& path, uint32_t width, uint32_t height, const Bytes& pixels);

struct TiffPage {
    uint32_t width = 1;
    uint32_t height = 1;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1; // PHOTOMETRIC_MINISBLACK
    bool planar = false;
    // 16-bit samples in the machine's byte order; planar pages give plane after plane.
    Bytes pixels = {};
    std::vector<uint16_t> colormap = {}; // red, green, blue tables one after another
    uint16_t compression = 1;            // COMPRESSION_NONE
    uint32_t rowsPerStrip = 0;           // 0: the whole page in one strip (per plane)
    uint32_t tileWidth = 0;              // both non-zero: tiles instead of strips
    uint32_t tileLength = 0;
    // When not empty: the data of each strip or tile as stored (already compressed), in place of
    // `pixels`.
    std::vector<Bytes> storedData = {};
};
// A TIFF of one or more pages.
bool writeTiff(const QString& path, const std::vector<TiffPage>& pages);

// A 16-bit DNG of an RGGB colour filter array, `photosites` row by row, whose colour matrix makes
// the camera's colours those of sRGB.
bool writeDng(const QString& path, uint32_t width, uint32_t height, const std::vector<uint16_t>& photosites);

// The headers of `jpeg` up to and including its first scan header, its frame made `width` x
// `height`, then the end marker: an image with no scan data at all.
Bytes jpegHeadersOnly(const Bytes& jpeg, uint16_t width, uint16_t height);
// A DNG of `width` x `height` 16-bit photosites in one lossless-JPEG strip whose scan data is
// `scanData` (one bit per photosite, a difference of 0), ended by the end marker and padded with
// zeros to `stripBytes`.
bool writeLosslessJpegDng(const QString& path, uint32_t width, uint32_t height, const Bytes& scanData,
                          size_t stripBytes);

// A PNG from its parts: the IHDR fields, further chunks before the image data, and the IDAT data.
Bytes png(uint32_t width, uint32_t height, int bitDepth, int colorType,
          const std::vector<std::pair<const char*, Bytes>>& chunks, const Bytes& idat);
// A zlib stream (not finished) of `first` followed by at least `zeros` zero bytes, made of
// repeated blocks so that even gigabytes take little time to make.
Bytes zlibWithZeros(const Bytes& first, uint64_t zeros);
// `png` with one more chunk of the given type and data right after its IHDR chunk.
Bytes withPngChunk(const Bytes& png, const char* type, const Bytes& data);
// A PNG chunk: length, type, data and CRC.
Bytes pngChunk(const char* type, const Bytes& data);
// `bytes` compressed as one zlib stream.
Bytes zlibCompressed(const Bytes& bytes);
// `bytes` compressed as one Zstandard frame.
Bytes zstdCompressed(const Bytes& bytes);

// Little-endian 16-bit samples as bytes.
Bytes samples16(std::initializer_list<uint16_t> values, bool bigEndian = false);
// A RAW-format file: magic, little-endian width and height, then `pixels`.
Bytes raw(const char* magic, uint32_t width, uint32_t height, const Bytes& pixels);

bool writeBytes(const QString& path, const Bytes& bytes);
Bytes readBytes(const QString& path);

} // namespace ImageFiles
