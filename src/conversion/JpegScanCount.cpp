/*
 * Counts a JPEG file's scans by walking its markers through a buffered reader of its own. After
 * the start-of-image pair, each pass finds the next 0xFF, steps over fill bytes, ignores markers
 * without a segment, reads the big-endian length, counts start-of-scan markers and skips the
 * segment body. Entropy-coded data is never parsed: the search for 0xFF passes through it, and a
 * stuffed 0xFF 0x00 is dropped as a marker without a segment.
 */
#include "JpegScanCount.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t READ_BYTES = 64 << 10;
constexpr int MARKER_PREFIX = 0xFF;
constexpr int STUFFED_ZERO = 0x00;
constexpr int TEM = 0x01;
constexpr int FIRST_RESTART = 0xD0;
constexpr int LAST_RESTART = 0xD7;
constexpr int SOI = 0xD8;
constexpr int EOI = 0xD9;
constexpr int SOS = 0xDA;

// The file's bytes through a buffer of its own.
class ByteReader {
public:
    explicit ByteReader(FILE* file) : m_file(file), m_buffer(READ_BYTES) {}

    // The next byte; -1 at the end of the file.
    int next()
    {
        // m_at equals m_end both before the first read and once the buffer is used up, so this one
        // test covers both.
        if (m_at == m_end && !refill())
            return -1;
        return m_buffer[m_at++];
    }

    // Moves past the next 0xFF; false when there is none.
    bool skipPastMarkerPrefix()
    {
        for (;;) {
            const void* found = std::memchr(m_buffer.data() + m_at, MARKER_PREFIX, m_end - m_at);
            if (found) {
                m_at = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_buffer.data()) + 1;
                return true;
            }
            if (!refill())
                return false;
        }
    }

    bool skip(size_t bytes)
    {
        // Drops what is left of the buffer and refills until the rest lies inside it: with 10
        // bytes left and 100 to skip, a new buffer is read and m_at becomes 90.
        while (bytes > m_end - m_at) {
            bytes -= m_end - m_at;
            if (!refill())
                return false;
        }
        m_at += bytes;
        return true;
    }

private:
    bool refill()
    {
        m_at = 0;
        m_end = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
        return m_end > 0;
    }

    FILE* m_file;
    std::vector<uint8_t> m_buffer;
    size_t m_at = 0;
    size_t m_end = 0;
};

} // namespace

int countJpegScans(FILE* file, int limit)
{
    ByteReader in(file);
    if (in.next() != MARKER_PREFIX || in.next() != SOI)
        return 0;
    int scans = 0;
    while (in.skipPastMarkerPrefix()) {
        int marker = in.next();
        while (marker == MARKER_PREFIX) // fill bytes
            marker = in.next();
        if (marker < 0 || marker == EOI)
            break;
        if (marker == STUFFED_ZERO || marker == TEM || (marker >= FIRST_RESTART && marker <= LAST_RESTART))
            continue;
        const int high = in.next();
        const int low = in.next();
        // A length below 2 cannot cover its own two bytes, so it ends the count, as does a file
        // ending inside the length.
        if (low < 0 || (high << 8 | low) < 2)
            break;
        if (marker == SOS && ++scans > limit)
            break;
        if (!in.skip(static_cast<size_t>(high << 8 | low) - 2))
            break;
    }
    return scans;
}
