#include "JpegReader.h"

#include "FileCloser.h"

#include <algorithm>
#include <csetjmp>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace {

constexpr uint8_t SOI_MARKER[] = {0xFF, 0xD8, 0xFF};

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// setjmp in decode().
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void onError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings about bytes outside the image data, which leave every pixel as the file gives it.
bool isHarmless(int messageCode)
{
    return messageCode == JWRN_EXTRANEOUS_DATA || messageCode == JWRN_JFIF_MAJOR ||
           messageCode == JWRN_ADOBE_XFORM || messageCode == JWRN_BOGUS_ICC;
}

// Every other warning (a truncated or corrupt stream that libjpeg would patch over with grey)
// ends decoding, since a patched image is no faithful picture of the sky.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0 && !isHarmless(cinfo->err->msg_code))
        onError(cinfo);
}

void silence(j_common_ptr) {}

// Everything libjpeg touches lives in the caller's `state`; only plain values live in decode()'s
// frame, which a longjmp may leave at any library call. Rows are allocated through the library.
struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
};

bool decode(DecodeState* state, FILE* file, uint64_t maxDecodeBytes, RowSink* sink)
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
    // Progressive files keep whole-image coefficient arrays; beyond this they fail cleanly.
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(maxDecodeBytes, std::numeric_limits<long>::max()));
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    // CMYK and YCCK have no conversion to RGB in libjpeg.
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(cinfo);
    // Before jpeg_start_decompress, which allocates the decoder's buffers.
    if (!sink->begin({.pixelsWide = cinfo->output_width,
                      .pixelsHigh = cinfo->output_height,
                      .bitsPerPixel = 8 * cinfo->output_components})) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_start_decompress(cinfo);
    const auto rowsAtOnce = static_cast<JDIMENSION>(cinfo->rec_outbuf_height);
    JSAMPARRAY rows = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                  cinfo->output_width * cinfo->output_components, rowsAtOnce);
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION first = cinfo->output_scanline;
        const JDIMENSION read = jpeg_read_scanlines(cinfo, rows, rowsAtOnce);
        for (JDIMENSION i = 0; i < read; ++i)
            sink->row(first + i, cinfo->output_width, rows[i]);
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

bool JpegReader::read(const std::string& path, uint64_t maxDecodeBytes, RowSink& sink)
{
    const File file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return false;
    const auto state = std::make_unique<DecodeState>();
    return decode(state.get(), file.get(), maxDecodeBytes, &sink);
}
