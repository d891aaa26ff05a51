#include "JpegFrameCoding.h"

#include <cstddef>

namespace {

constexpr uint8_t MARKER = 0xFF;
constexpr uint8_t START_OF_IMAGE = 0xD8;
constexpr uint8_t END_OF_IMAGE = 0xD9;
constexpr uint8_t START_OF_SCAN = 0xDA;
constexpr uint8_t TEMPORARY = 0x01;

bool isRestart(uint8_t code)
{
    return code >= 0xD0 && code <= 0xD7;
}

// Start-of-frame markers are 0xC0 to 0xCF but for DHT (0xC4), JPG (0xC8) and DAC (0xCC); those
// from 0xC9 on are arithmetic-coded.
bool isStartOfFrame(uint8_t code)
{
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool isArithmeticFrame(uint8_t code)
{
    return isStartOfFrame(code) && code > 0xC8;
}

} // namespace

JpegFrameCoding jpegFrameCoding(std::span<const uint8_t> head, bool whole)
{
    const JpegFrameCoding cut = whole ? JpegFrameCoding::Other : JpegFrameCoding::Beyond;
    if (head.size() < 2)
        return cut;
    if (head[0] != MARKER || head[1] != START_OF_IMAGE)
        return JpegFrameCoding::Other;
    size_t at = 2;
    while (true) {
        // Whatever comes before the next marker is skipped, then its fill bytes; a zero after
        // 0xFF is no marker.
        while (at < head.size() && head[at] != MARKER)
            ++at;
        while (at < head.size() && head[at] == MARKER)
            ++at;
        if (at >= head.size())
            return cut;
        const uint8_t code = head[at++];
        if (code == 0 || code == TEMPORARY || isRestart(code))
            continue;
        if (isStartOfFrame(code))
            return isArithmeticFrame(code) ? JpegFrameCoding::Arithmetic : JpegFrameCoding::Other;
        if (code == START_OF_SCAN || code == END_OF_IMAGE || code == START_OF_IMAGE)
            return JpegFrameCoding::Other;
        if (at + 2 > head.size())
            return cut;
        const size_t length = size_t{head[at]} << 8 | head[at + 1];
        at += length < 2 ? 2 : length;
    }
}
