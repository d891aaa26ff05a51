#include "PixelBuffer.h"

#include <cstring>
#include <new>

namespace {

uint16_t sample16(const uint8_t* bytes)
{
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

bool hasRule(int bitsPerPixel)
{
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32 ||
           bitsPerPixel == 48;
}

} // namespace

PixelBuffer::PixelBuffer(uint64_t budgetBytes) : m_budgetBytes(budgetBytes) {}

bool PixelBuffer::begin(const ImageShape& shape)
{
    const uint64_t bytes = uint64_t{shape.pixelsWide} * shape.pixelsHigh * sizeof(uint16_t);
    if (m_values || shape.pixelsWide == 0 || shape.pixelsHigh == 0 || !hasRule(shape.bitsPerPixel) ||
        bytes > MAX_BYTES || bytes > m_budgetBytes)
        return false;
    m_values.reset(new (std::nothrow) uint16_t[bytes / sizeof(uint16_t)]);
    if (!m_values)
        return false;
    m_shape = shape;
    return true;
}

void PixelBuffer::pixels(uint32_t y, uint32_t firstColumn, uint32_t columnStep, uint32_t count, const uint8_t* data)
{
    uint16_t* out = m_values.get() + size_t{y} * m_shape.pixelsWide + firstColumn;
    switch (m_shape.bitsPerPixel) {
    case 8:
        for (uint32_t i = 0; i < count; ++i)
            out[size_t{i} * columnStep] = data[i];
        break;
    case 16:
        for (uint32_t i = 0; i < count; ++i)
            out[size_t{i} * columnStep] = sample16(data + 2 * size_t{i});
        break;
    case 24:
    case 32: {
        const size_t pixelBytes = static_cast<size_t>(m_shape.bitsPerPixel / 8);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* pixel = data + pixelBytes * i;
            out[size_t{i} * columnStep] = static_cast<uint16_t>(pixel[0] + pixel[1] + pixel[2]);
        }
        break;
    }
    case 48:
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* pixel = data + 6 * size_t{i};
            out[size_t{i} * columnStep] =
                static_cast<uint16_t>((uint32_t{sample16(pixel)} + sample16(pixel + 2) + sample16(pixel + 4)) / 3);
        }
        break;
    }
}
