// Feeds arbitrary bytes to the RAW reader and reads every pixel byte it claims to show.
#include "RawImageRep.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Keeps the pixel reads from being optimised away.
volatile unsigned pixelSum = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    if (!RawImageRep::canInitWithData(bytes))
        return 0;
    const ImageReps reps = RawImageRep::imageRepsWithData(bytes);
    unsigned checksum = 0;
    for (const auto& rep : reps) {
        const size_t rowBytes = static_cast<size_t>(rep->pixelsWide()) * static_cast<size_t>(rep->bitsPerPixel()) / 8;
        for (int r = 0; r < rep->pixelsHigh(); ++r)
            for (size_t c = 0; c < rowBytes; ++c)
                checksum += rep->bitmapData()[static_cast<size_t>(r) * rep->bytesPerRow() + c];
    }
    pixelSum = checksum;
    return 0;
}
