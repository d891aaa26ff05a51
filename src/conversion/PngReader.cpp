#include "PngReader.h"

#include <bit>
#include <cstdio>
#include <memory>

#include <png.h>

namespace {

constexpr size_t SIGNATURE_BYTES = 8;

[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Sets the transformations that give the pixel layouts of a macOS bitmap: palettes as RGB8
// without alpha, grey below 8 bits widened to 8, 16-bit samples in the machine's byte order.
// Gives the number of interlace passes.
int setTransformations(png_structp png, png_infop info)
{
    const int colorType = png_get_color_type(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        png_set_strip_alpha(png);
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little)
        png_set_swap(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return passes;
}

// Allocates the bitmap into the caller's holder; a function of its own so that no object with a
// destructor lives in decode()'s frame, which a longjmp may leave at any library call.
bool allocateInto(std::unique_ptr<BitmapImageRep>* holder, png_structp png, png_infop info, uint64_t maxBitmapBytes)
{
    const int bitsPerPixel = png_get_channels(png, info) * png_get_bit_depth(png, info);
    *holder = BitmapImageRep::allocate(png_get_image_width(png, info), png_get_image_height(png, info),
                                       bitsPerPixel, maxBitmapBytes);
    return *holder && (*holder)->bytesPerRow() == png_get_rowbytes(png, info);
}

// libpng reports errors by a longjmp back to the setjmp here; only plain values live in this frame.
bool decode(png_structp png, png_infop info, FILE* file, std::unique_ptr<BitmapImageRep>* holder,
            uint64_t maxBitmapBytes)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_set_benign_errors(png, 0);
    png_read_info(png, info);
    const int passes = setTransformations(png, info);
    if (!allocateInto(holder, png, info, maxBitmapBytes))
        return false;
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, (*holder)->row(y), nullptr);
    png_read_end(png, nullptr);
    return true;
}

} // namespace

bool PngReader::canRead(std::span<const uint8_t> head)
{
    return head.size() >= SIGNATURE_BYTES && png_sig_cmp(head.data(), 0, SIGNATURE_BYTES) == 0;
}

ImageReps PngReader::imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes)
{
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::unique_ptr<BitmapImageRep> bitmap;
    const bool decoded = info && decode(png, info, file.get(), &bitmap, maxBitmapBytes);
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    ImageReps reps;
    if (decoded)
        reps.push_back(std::move(bitmap));
    return reps;
}
