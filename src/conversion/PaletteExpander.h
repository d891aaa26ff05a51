#pragma once

#include <cstdint>
#include <vector>

// Turns rows of packed palette indices (1, 2, 4 or 8 bits each, the first in the most significant
// bits of a byte) into RGB8 through the palette's entries.
class PaletteExpander {
public:
    // `entriesRgb`: red, green and blue of each entry, one after another.
    PaletteExpander(unsigned bitsPerIndex, std::vector<uint8_t> entriesRgb);

    // `count` indices into `rgb` (3 × count bytes). False when one of them lies beyond the
    // palette: the file is corrupt.
    bool expand(const uint8_t* indices, uint32_t count, uint8_t* rgb) const;

private:
    unsigned m_bits;
    std::vector<uint8_t> m_entries;
};
