#pragma once

#include "RowSink.h"

#include <cstdint>
#include <memory>

// The 16-bit values of a conversion, width × height in row-major order, filled as a reader
// delivers its rows. Each pixel's value follows the rule for its bits per pixel: 8 and 16 as the
// sample is, 24 and 32 the sum of the first three bytes, 48 the mean of the three samples rounded
// down; a value above 32767 is stored as 32767, so every value is a FITS 16-bit integer as it
// stands. begin() refuses other layouts, and buffers above MAX_BYTES or the decode budget.
class PixelBuffer final : public RowSink {
public:
    // The FITS writer takes the element count as a signed 32-bit byte size.
    static constexpr uint64_t MAX_BYTES = 2147483647;

    explicit PixelBuffer(uint64_t budgetBytes);

    bool begin(const ImageShape& shape) override;
    void pixels(uint32_t y, uint32_t firstColumn, uint32_t columnStep, uint32_t count, const uint8_t* data) override;

    // Zero until begin() succeeds.
    uint32_t width() const { return m_shape.pixelsWide; }
    uint32_t height() const { return m_shape.pixelsHigh; }
    const int16_t* values() const { return m_values.get(); }

private:
    template <class Order>
    void fill(int16_t* out, size_t step, uint32_t count, const uint8_t* data) const;

    struct Free {
        void operator()(int16_t* values) const;
    };

    uint64_t m_budgetBytes;
    ImageShape m_shape;
    std::unique_ptr<int16_t[], Free> m_values;
};
