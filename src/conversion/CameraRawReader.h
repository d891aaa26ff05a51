#pragma once

#include "BitmapImageRep.h"

#include <cstdint>
#include <string>

// Decodes camera raw files (NEF, CR2 and whatever else LibRaw knows) into linear 16-bit RGB:
// 48 bits per pixel, no automatic brightening, no gamma curve, so star fluxes stay proportional.
class CameraRawReader {
public:
    // The developed image as one bitmap, or none when LibRaw cannot decode the file, reports its
    // raw data damaged or left undecoded, or the file's raw data would need more than
    // `maxBitmapBytes`.
    static ImageReps imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes);
};
