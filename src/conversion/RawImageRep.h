#pragma once

#include "BitmapImageRep.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Reader of the RAW format: a 12-byte header ("RAW1" 8-bit grey, "RAW2" 16-bit little-endian grey
// or "RAW3" 8-bit RGB; width and height as little-endian unsigned 32-bit integers) and then the
// rows, top first. The bitmap shows the file's pixel bytes in place: it keeps the bytes and points
// at byte 12, so nothing is copied or decoded. Found by the image loader by content only.
class RawImageRep final : public BitmapImageRep {
public:
    ~RawImageRep() override;

    // True when the data begins with "RAW"; the layout digit is not looked at.
    static bool canInitWithData(std::span<const uint8_t> data);
    // The one representation made from `data`, or none when it is no readable RAW file.
    static ImageReps imageRepsWithData(std::vector<uint8_t> data);

private:
    RawImageRep();
    bool initWithData(std::vector<uint8_t>& bytes);

    // Slot 0 points at byte 12 of `data`'s buffer.
    const std::unique_ptr<const uint8_t*[]> planes;
    // The file's bytes, held from a successful creation on so the pixels stay where they are.
    std::optional<std::vector<uint8_t>> data;
};
