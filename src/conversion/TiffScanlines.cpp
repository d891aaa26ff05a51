#include "TiffScanlines.h"

#include <algorithm>
#include <cstring>
#include <new>

TiffScanlines::TiffScanlines(TIFF* tiff, uint16_t plane, size_t scanlineBytes, uint64_t budgetBytes)
    : m_tiff(tiff), m_plane(plane), m_scanlineBytes(scanlineBytes), m_budgetBytes(budgetBytes),
      m_tiled(TIFFIsTiled(tiff) != 0)
{
    if (!m_tiled) {
        const tmsize_t libtiffBytes = TIFFScanlineSize(tiff);
        m_stripsMatch = libtiffBytes > 0 && static_cast<size_t>(libtiffBytes) == scanlineBytes;
        return;
    }
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &m_tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &m_tileLength);
    const tmsize_t tileBytes = TIFFTileSize(tiff);
    m_tileBytes = tileBytes > 0 ? static_cast<size_t>(tileBytes) : 0;
    m_tileRowBytes = m_tileLength > 0 ? m_tileBytes / m_tileLength : 0;
}

bool TiffScanlines::loadTileRow(uint32_t top)
{
    uint32_t width = 0;
    TIFFGetField(m_tiff, TIFFTAG_IMAGEWIDTH, &width);
    const uint32_t across = (width + m_tileWidth - 1) / m_tileWidth;
    // Tiles of whole-byte rows that together cover the scanline.
    if (across == 0 || m_tileBytes == 0 || m_tileRowBytes * m_tileLength != m_tileBytes ||
        m_tileRowBytes * across < m_scanlineBytes || m_tileBytes > m_budgetBytes / across)
        return false;
    try {
        m_tiles.resize(m_tileBytes * across);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < across; ++i)
        if (TIFFReadTile(m_tiff, m_tiles.data() + i * m_tileBytes, i * m_tileWidth, top, 0, m_plane) < 0)
            return false;
    m_loaded = true;
    m_top = top;
    return true;
}

bool TiffScanlines::read(uint32_t y, uint8_t* scanline)
{
    if (!m_tiled)
        return m_stripsMatch && TIFFReadScanline(m_tiff, scanline, y, m_plane) >= 0;
    if (m_tileWidth == 0 || m_tileLength == 0)
        return false;
    const uint32_t top = y / m_tileLength * m_tileLength;
    if ((!m_loaded || m_top != top) && !loadTileRow(top))
        return false;
    const size_t rowInTile = (y - top) * m_tileRowBytes;
    for (size_t i = 0, at = 0; at < m_scanlineBytes; ++i, at += m_tileRowBytes)
        std::memcpy(scanline + at, m_tiles.data() + i * m_tileBytes + rowInTile,
                    std::min(m_tileRowBytes, m_scanlineBytes - at));
    return true;
}
