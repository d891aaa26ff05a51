/*
 * Expands packed indices one at a time: each index's byte and shift follow from its position, and
 * its three palette bytes are copied out.
 */
#include "PaletteExpander.h"

#include <cstring>
#include <utility>

PaletteExpander::PaletteExpander(unsigned bitsPerIndex, std::vector<uint8_t> entriesRgb)
    : m_bits(bitsPerIndex), m_entries(std::move(entriesRgb))
{
}

bool PaletteExpander::expand(const uint8_t* indices, uint32_t count, uint8_t* rgb) const
{
    const unsigned perByte = 8 / m_bits;
    const unsigned mask = (1u << m_bits) - 1;
    const size_t entries = m_entries.size() / 3;
    for (uint32_t x = 0; x < count; ++x) {
        // With 2-bit indices perByte is 4, so index 5 lies in byte 1 at shift 8 - 2 × 2 = 4.
        const unsigned shift = 8 - m_bits * (x % perByte + 1);
        const unsigned index = (indices[x / perByte] >> shift) & mask;
        if (index >= entries)
            return false;
        std::memcpy(rgb + 3 * size_t{x}, m_entries.data() + 3 * size_t{index}, 3);
    }
    return true;
}
