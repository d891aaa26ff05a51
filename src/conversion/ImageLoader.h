#pragma once

#include "BitmapImageRep.h"
#include "RowSink.h"

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

// A reader class offered to the loader: asked by content, then given the file's bytes.
struct ImageRepClass {
    // Sees the first bytes of the data (at least the first 16 when the file has them).
    bool (*canInitWithData)(std::span<const uint8_t> data) = nullptr;
    ImageReps (*imageRepsWithData)(std::vector<uint8_t> data) = nullptr;

    bool operator==(const ImageRepClass&) const = default;
};

// Decodes image files row by row. Paths ending exactly in ".nef" or ".cr2" go to the camera raw
// decoder; every other file is recognised by its first bytes: the registered classes are asked
// first, in the order of registration, then the JPEG, PNG and TIFF readers. The JPEG, PNG and TIFF
// readers stream from the file and hand over each row as it is decoded, so neither the file's
// bytes nor a whole decoded image are held; a registered class or the camera raw decoder gives a
// bitmap, whose rows are handed over from it. A file must be large enough to hold the pixels it
// claims under its own codec (CodecExpansion), and a decoded image may take at most decodeBudget()
// bytes; both are checked before anything is allocated for the pixels, which bounds the memory
// and time that a small hostile file can claim. Blocking; any thread.
class ImageLoader {
public:
    // Adds a class to those the loader tries; a class already registered is not added again.
    static void registerImageRepClass(const ImageRepClass& imageRepClass);
    template <class T>
    static void registerImageRepClass()
    {
        registerImageRepClass({.canInitWithData = &T::canInitWithData, .imageRepsWithData = &T::imageRepsWithData});
    }

    // Hands the file's first image to `sink`: its shape, then its rows. False when the file cannot
    // be read or decoded, is larger than the limits above, or the sink refuses it.
    static bool load(const QString& path, RowSink& sink);

    // The most bytes a decoded image (or a decoder's own buffers) may take: half the machine's
    // physical memory.
    static uint64_t decodeBudget();
};
