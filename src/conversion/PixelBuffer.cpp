/*
 * Collects a decoded image as one 16-bit value per pixel in a single buffer, sized when begin()
 * accepts the shape; begin() must succeed before any pixels() call. Each pixels() call places a
 * run at a row, first column and column step, and fill() reduces each pixel to one value by a rule
 * chosen from its bits per pixel, reading 16-bit samples in native or big-endian order.
 */
#include "PixelBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

struct NativeOrder {
    static uint16_t sample(const uint8_t* bytes)
    {
        uint16_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
};

struct BigEndian {
    static uint16_t sample(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
};

// A value above 32767 is stored as 32767.
int16_t stored(uint32_t value)
{
    return static_cast<int16_t>(std::min<uint32_t>(value, INT16_MAX));
}

bool hasRule(int bitsPerPixel)
{
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32 ||
           bitsPerPixel == 48;
}

} // namespace

void PixelBuffer::Free::operator()(int16_t* values) const
{
    std::free(values);
}

PixelBuffer::PixelBuffer(uint64_t budgetBytes) : m_budgetBytes(budgetBytes) {}

bool PixelBuffer::begin(const ImageShape& shape)
{
    const uint64_t bytes = uint64_t{shape.pixelsWide} * shape.pixelsHigh * sizeof(int16_t);
    // A second begin() is refused because m_values is already set; a shape whose bits per pixel
    // have no case in fill() is refused here, so fill() never meets one.
    if (m_values || shape.pixelsWide == 0 || shape.pixelsHigh == 0 || !hasRule(shape.bitsPerPixel) ||
        bytes > MAX_BYTES || bytes > m_budgetBytes)
        return false;
    // Whole huge pages, which the kernel backs with transparent huge pages where it offers them:
    // filling a 48 MB buffer then costs a few dozen page faults instead of twelve thousand.
    const size_t allocated = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    // aligned_alloc takes a size that is a multiple of its alignment: 5 MB of values becomes 6 MB,
    // three huge pages.
    m_values.reset(static_cast<int16_t*>(std::aligned_alloc(HUGE_PAGE_BYTES, allocated)));
    if (!m_values)
        return false;
    ::madvise(m_values.get(), allocated, MADV_HUGEPAGE);
    m_shape = shape;
    return true;
}

void PixelBuffer::pixels(uint32_t y, uint32_t firstColumn, uint32_t columnStep, uint32_t count, const uint8_t* data)
{
    // Row-major with the shape's width as stride; the step places every columnStep-th pixel from
    // firstColumn on.
    int16_t* out = m_values.get() + size_t{y} * m_shape.pixelsWide + firstColumn;
    // Whole rows (step 1) are the common case; loops of their own let the compiler vectorise them.
    if (columnStep == 1)
        m_shape.bigEndianSamples ? fill<BigEndian>(out, 1, count, data) : fill<NativeOrder>(out, 1, count, data);
    else
        m_shape.bigEndianSamples ? fill<BigEndian>(out, columnStep, count, data)
                                 : fill<NativeOrder>(out, columnStep, count, data);
}

template <class Order>
void PixelBuffer::fill(int16_t* out, size_t step, uint32_t count, const uint8_t* data) const
{
    switch (m_shape.bitsPerPixel) {
    case 8:
        for (size_t i = 0; i < count; ++i)
            out[i * step] = data[i];
        break;
    case 16:
        for (size_t i = 0; i < count; ++i)
            out[i * step] = stored(Order::sample(data + 2 * i));
        break;
    case 24:
        // Three 8-bit channels are summed, at most 765, which fits in int16_t.
        for (size_t i = 0; i < count; ++i)
            out[i * step] = static_cast<int16_t>(data[3 * i] + data[3 * i + 1] + data[3 * i + 2]);
        break;
    case 32:
        // The fourth byte of each pixel is not read.
        for (size_t i = 0; i < count; ++i)
            out[i * step] = static_cast<int16_t>(data[4 * i] + data[4 * i + 1] + data[4 * i + 2]);
        break;
    case 48:
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* pixel = data + 6 * i;
            // Three 16-bit samples are averaged before clamping: 60000, 60000 and 60000 average to
            // 60000 and are stored as 32767.
            out[i * step] =
                stored((uint32_t{Order::sample(pixel)} + Order::sample(pixel + 2) + Order::sample(pixel + 4)) / 3);
        }
        break;
    }
}
