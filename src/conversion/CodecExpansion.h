#pragma once

#include <cstdint>

// The most that each codec can expand stored image data, so that a file claiming more pixels than
// it could hold is refused before anything is allocated for them, while no valid file is.
namespace CodecExpansion {

// Stored as it is.
constexpr uint64_t NONE = 1;
// A run of 128 bytes in two.
constexpr uint64_t PACKBITS = 64;
// A 258-byte match in two bits of fixed Huffman code.
constexpr uint64_t DEFLATE = 1032;
// A 4096-byte string in one 12-bit code, repeated once the table is full.
constexpr uint64_t LZW = 2731;
// Huffman-coded JPEG, against the decoded 8-bit samples: 32 x 32 RGB pixels (3072 bytes) in one
// MCU of 4 + 4 + 1 blocks at one bit each, with sampling factors 4 x 1, 1 x 4 and 1 x 1.
constexpr uint64_t JPEG_HUFFMAN = 2731;
// Codecs without a useful bound (Zstandard, LZMA, fax codes): only the decode budget bounds them.
constexpr uint64_t UNBOUNDED = 0;

// The fewest bytes of file that hold `width` x `height` pixels of `bitsPerPixel` stored bits
// under a codec that expands at most `expansion` times; 0 for an unbounded codec. Computed without
// overflow for any sides a file can claim.
constexpr uint64_t leastFileBytes(uint64_t width, uint64_t height, uint64_t bitsPerPixel, uint64_t expansion)
{
    if (expansion == UNBOUNDED)
        return 0;
    const unsigned __int128 storedBytes = static_cast<unsigned __int128>(width) * height * bitsPerPixel / 8;
    return static_cast<uint64_t>(storedBytes / expansion);
}

} // namespace CodecExpansion
