/*
 * Turns one plane of a TIFF into packed scanlines, either through libtiff's scanline call for
 * strips or by decoding a row of tiles into one buffer and joining each tile's slice of the wanted
 * row. decodedBytes sizes that decode before any reading starts. The constructor compares
 * libtiff's row sizes with the packed size the caller expects. read() then serves rows in order
 * and reloads the buffer only when y enters the next row of tiles. Packing stays as stored, so
 * tile slices that do not end on a byte are spliced bit by bit.
 */
#include "TiffScanlines.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Copies `bits` bits from the start of `source` into `target` from bit `offset` on, the first
// bit the most significant of a byte; the other bits of `target` stay.
void copyBits(const uint8_t* source, uint8_t* target, size_t offset, size_t bits)
{
    // Each pass fills the target only up to its next byte boundary. Example: offset 13, bits 13.
    // The first pass at bit 13 has count 3 and fills the low three bits of target[1]. The second
    // pass starts at bit 16 with sourceBit 3 and count 8, taking 5 bits from source[0] and 3 from
    // source[1].
    for (size_t done = 0; done < bits;) {
        const size_t at = offset + done;
        const unsigned targetBit = at % 8;
        const unsigned sourceBit = done % 8;
        const auto count = static_cast<unsigned>(std::min<size_t>(8 - targetBit, bits - done));
        // The next `count` source bits, which may straddle two bytes.
        const unsigned word = unsigned{source[done / 8]} << 8 | (sourceBit + count > 8 ? source[done / 8 + 1] : 0u);
        // Right-aligns the count bits; the shift then places them under the mask, so the target
        // byte's other bits keep their values.
        const unsigned value = word >> (16 - sourceBit - count) & ((1u << count) - 1);
        const unsigned shift = 8 - targetBit - count;
        const auto mask = static_cast<uint8_t>(((1u << count) - 1) << shift);
        target[at / 8] = static_cast<uint8_t>((target[at / 8] & ~mask) | value << shift);
        done += count;
    }
}

struct TileGrid {
    uint32_t width = 0;
    uint32_t length = 0;
};

TileGrid tileGrid(TIFF* tiff)
{
    TileGrid grid;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &grid.width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &grid.length);
    return grid;
}

} // namespace

uint64_t TiffScanlines::decodedBytes(TIFF* tiff, uint32_t width, uint32_t height, unsigned pixelBits)
{
    // Strips decode whole scanlines: 1000 one-bit pixels over 10 rows give 125 × 10 = 1250 bytes.
    if (!TIFFIsTiled(tiff))
        return (uint64_t{width} * pixelBits + 7) / 8 * height;
    const TileGrid grid = tileGrid(tiff);
    if (grid.width == 0)
        return 0;
    // Every tile column decodes its full width, padding included, but only the image's rows: width
    // 1000 in 256-wide one-bit tiles gives 4 × 32 = 128 bytes a row; the 128-bit product is
    // clamped rather than wrapped.
    const uint64_t across = (uint64_t{width} + grid.width - 1) / grid.width;
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(across) * ((uint64_t{grid.width} * pixelBits + 7) / 8) * height;
    return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(bytes);
}

TiffScanlines::TiffScanlines(TIFF* tiff, uint16_t plane, uint32_t width, uint32_t height, unsigned pixelBits,
                             uint64_t budgetBytes)
    : m_tiff(tiff), m_plane(plane), m_width(width), m_height(height), m_pixelBits(pixelBits),
      m_budgetBytes(budgetBytes), m_tiled(TIFFIsTiled(tiff) != 0)
{
    if (!m_tiled) {
        const tmsize_t libtiffBytes = TIFFScanlineSize(tiff);
        // A mismatch is not reported here; read() then fails for every row.
        m_stripsMatch = libtiffBytes > 0 && static_cast<size_t>(libtiffBytes) == scanlineBytes();
        return;
    }
    const TileGrid grid = tileGrid(tiff);
    m_tileWidth = grid.width;
    m_tileLength = grid.length;
    const tmsize_t tileRowBytes = TIFFTileRowSize(tiff);
    // A non-positive size from libtiff is kept as 0, which read() refuses.
    m_tileRowBytes = tileRowBytes > 0 ? static_cast<size_t>(tileRowBytes) : 0;
}

bool TiffScanlines::loadTileRow(uint32_t top)
{
    const uint32_t across = (m_width + m_tileWidth - 1) / m_tileWidth;
    // The last row of tiles may be shorter: with tile length 16 and height 40, the row at top 32
    // holds 8 rows.
    const uint32_t rows = std::min(m_tileLength, m_height - top);
    if (!m_tiles) {
        // The first row of tiles is the tallest: every later one fits in its buffer.
        if (m_tileRowBytes != (uint64_t{m_tileWidth} * m_pixelBits + 7) / 8 ||
            m_tileRowBytes > m_budgetBytes / rows / across)
            return false;
        // m_tileBytes is the stride between tiles in the buffer and keeps the first row's size, so
        // a shorter later row leaves part of each slot unused.
        m_tileBytes = m_tileRowBytes * rows;
        try {
            m_tiles = std::make_unique_for_overwrite<uint8_t[]>(m_tileBytes * across);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Only the tiles' rows within the image are decoded; the codecs stop there.
    const auto bytes = static_cast<tmsize_t>(m_tileRowBytes * rows);
    for (uint32_t i = 0; i < across; ++i) {
        const uint32_t tile = TIFFComputeTile(m_tiff, i * m_tileWidth, top, 0, m_plane);
        // A short read counts as failure, so a partly decoded tile is never served.
        if (TIFFReadEncodedTile(m_tiff, tile, m_tiles.get() + i * m_tileBytes, bytes) != bytes)
            return false;
    }
    m_loaded = true;
    m_top = top;
    return true;
}

bool TiffScanlines::read(uint32_t y, uint8_t* scanline)
{
    if (!m_tiled)
        return m_stripsMatch && TIFFReadScanline(m_tiff, scanline, y, m_plane) >= 0;
    if (m_tileWidth == 0 || m_tileLength == 0 || m_tileRowBytes == 0 || y >= m_height)
        return false;
    // y is rounded down to its row of tiles: with tile length 16, y 37 gives top 32 and row 5
    // within it.
    const uint32_t top = y / m_tileLength * m_tileLength;
    if ((!m_loaded || m_top != top) && !loadTileRow(top))
        return false;
    const size_t rowInTile = (y - top) * m_tileRowBytes;
    const size_t tileBits = size_t{m_tileWidth} * m_pixelBits;
    // Each tile gives its slice of scanline y, at bit i × tileBits of the output.
    for (uint64_t i = 0, left = 0; left < m_width; ++i, left += m_tileWidth) {
        const uint8_t* row = m_tiles.get() + i * m_tileBytes + rowInTile;
        // The last tile is cut to the image: with width 1000 and tile width 256, the fourth tile
        // gives 232 pixels and its padding is dropped.
        const size_t bits = std::min<uint64_t>(m_tileWidth, m_width - left) * m_pixelBits;
        // Tile rows of whole bytes join byte by byte; others, such as 13 one-bit pixels, bit by bit.
        if (tileBits % 8 == 0)
            std::memcpy(scanline + i * tileBits / 8, row, (bits + 7) / 8);
        else
            copyBits(row, scanline, i * tileBits, bits);
    }
    return true;
}
