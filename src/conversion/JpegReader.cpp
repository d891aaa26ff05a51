#include "JpegReader.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

namespace {

constexpr uint8_t SOI_MARKER[] = {0xFF, 0xD8, 0xFF};

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// setjmp in decode(). Its warnings (a truncated or corrupt stream that it would patch over with
// grey) end decoding too, since a patched image is no faithful picture of the sky.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        onError(cinfo);
}

void silence(j_common_ptr) {}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Allocates the bitmap into the caller's holder; a function of its own so that no object with a
// destructor lives in decode()'s frame, which a longjmp may leave at any library call.
uint8_t* allocateInto(std::unique_ptr<BitmapImageRep>* holder, const jpeg_decompress_struct* cinfo,
                      uint64_t maxBitmapBytes)
{
    *holder = BitmapImageRep::allocate(cinfo->output_width, cinfo->output_height,
                                       8 * cinfo->output_components, maxBitmapBytes);
    return *holder ? (*holder)->row(0) : nullptr;
}

// Everything libjpeg touches lives in the caller's `state`; only plain values live here.
struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
};

bool decode(DecodeState* state, FILE* file, std::unique_ptr<BitmapImageRep>* holder, uint64_t maxBitmapBytes)
{
    jpeg_decompress_struct* cinfo = &state->cinfo;
    cinfo->err = jpeg_std_error(&state->error.pub);
    state->error.pub.error_exit = onError;
    state->error.pub.emit_message = onMessage;
    state->error.pub.output_message = silence;
    if (setjmp(state->error.jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    // CMYK and YCCK have no conversion to RGB in libjpeg.
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(cinfo);
    // Sized before jpeg_start_decompress, which allocates whole-image buffers for progressive files.
    if (!allocateInto(holder, cinfo, maxBitmapBytes)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_start_decompress(cinfo);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = (*holder)->row(cinfo->output_scanline);
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);
    return true;
}

} // namespace

bool JpegReader::canRead(std::span<const uint8_t> head)
{
    return head.size() >= sizeof SOI_MARKER && std::equal(std::begin(SOI_MARKER), std::end(SOI_MARKER), head.begin());
}

ImageReps JpegReader::imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes)
{
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return {};
    const auto state = std::make_unique<DecodeState>();
    std::unique_ptr<BitmapImageRep> bitmap;
    ImageReps reps;
    if (decode(state.get(), file.get(), &bitmap, maxBitmapBytes))
        reps.push_back(std::move(bitmap));
    return reps;
}
