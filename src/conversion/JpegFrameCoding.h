#pragma once

#include <cstdint>
#include <span>

// How a JPEG stream's frame is coded, told from the markers before its first scan without
// decoding anything: marker segments are passed over by their length and bytes between them are
// skipped as libjpeg skips them.
enum class JpegFrameCoding {
    Arithmetic,
    Other,     // Huffman, or no frame header before the first scan or the end of the stream
    Beyond,    // the frame header, if any, lies beyond the bytes given
};

// The coding of the JPEG stream that starts with `head`; `whole` when `head` is the whole stream.
JpegFrameCoding jpegFrameCoding(std::span<const uint8_t> head, bool whole);
