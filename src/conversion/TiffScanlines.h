#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tiffio.h>

// The scanlines of one plane of a TIFF's current directory, top to bottom, whether it is stored in
// strips or in tiles. A tiled plane is decoded one row of tiles at a time, so memory stays at one
// row of tiles whatever the image's height.
class TiffScanlines {
public:
    // `scanlineBytes`: the packed bytes of one scanline of the plane; a row of tiles may take at
    // most `budgetBytes`, like any one buffer of libtiff's own.
    TiffScanlines(TIFF* tiff, uint16_t plane, size_t scanlineBytes, uint64_t budgetBytes);

    // Scanline y into `scanline`; called for y = 0, 1, … in turn. False on a read error, or
    // when libtiff's scanlines or tiles do not hold rows of the expected size.
    bool read(uint32_t y, uint8_t* scanline);

private:
    bool loadTileRow(uint32_t top);

    TIFF* m_tiff;
    uint16_t m_plane;
    size_t m_scanlineBytes;
    uint64_t m_budgetBytes;
    bool m_tiled = false;
    bool m_stripsMatch = false; // libtiff's scanlines are as long as expected
    uint32_t m_tileWidth = 0;
    uint32_t m_tileLength = 0;
    size_t m_tileBytes = 0;
    size_t m_tileRowBytes = 0;
    std::vector<uint8_t> m_tiles; // one row of tiles, tile after tile
    bool m_loaded = false;
    uint32_t m_top = 0; // the first scanline of the loaded row of tiles
};
