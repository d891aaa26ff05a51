#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tiffio.h>

// The scanlines of one plane of a TIFF's current directory, top to bottom, whether it is stored in
// strips or in tiles. A tiled plane is decoded one row of tiles at a time, and only down to the
// image's last row, so memory stays at one row of tiles whatever the image's height, and a tile
// that reaches far below the image costs nothing for the part outside it.
class TiffScanlines {
public:
    // The bytes that decoding a plane of `width` x `height` pixels of `pixelBits` bits each takes
    // from the codec: whole rows of the tile grid for a tiled image. Saturates at the largest value.
    static uint64_t decodedBytes(TIFF* tiff, uint32_t width, uint32_t height, unsigned pixelBits);

    // A plane of `width` x `height` pixels of `pixelBits` bits each, a scanline packed as the file
    // stores it; a row of tiles may take at most `budgetBytes`, like any one buffer of libtiff's own.
    TiffScanlines(TIFF* tiff, uint16_t plane, uint32_t width, uint32_t height, unsigned pixelBits,
                  uint64_t budgetBytes);

    // Packed bytes of one scanline.
    size_t scanlineBytes() const { return (size_t{m_width} * m_pixelBits + 7) / 8; }
    // Scanline y into `scanline` (scanlineBytes() long); called for y = 0, 1, … in turn. False on a
    // read error, or when libtiff's scanlines or tiles do not hold rows of the expected size.
    bool read(uint32_t y, uint8_t* scanline);

private:
    bool loadTileRow(uint32_t top);

    TIFF* m_tiff;
    uint16_t m_plane;
    uint32_t m_width;
    uint32_t m_height;
    unsigned m_pixelBits;
    uint64_t m_budgetBytes;
    bool m_tiled = false;
    bool m_stripsMatch = false; // libtiff's scanlines are as long as expected
    uint32_t m_tileWidth = 0;
    uint32_t m_tileLength = 0;
    size_t m_tileRowBytes = 0;
    // The image's rows of one row of tiles, tile after tile, each tile's rows tileRowBytes long;
    // allocated at the first row of tiles, which is the tallest.
    std::unique_ptr<uint8_t[]> m_tiles;
    size_t m_tileBytes = 0; // the bytes of one tile in m_tiles
    bool m_loaded = false;
    uint32_t m_top = 0; // the first scanline of the loaded row of tiles
};
