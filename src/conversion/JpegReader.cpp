#include "JpegReader.h"

#include "CodecExpansion.h"
#include "FileCloser.h"
#include "JpegScanCount.h"

#include <algorithm>
#include <csetjmp>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace {

constexpr uint8_t SOI_MARKER[] = {0xFF, 0xD8, 0xFF};
// Every scan passes over the whole image, so scans multiply the time: a progressive file from an
// ordinary encoder has about ten, libjpeg's progression for four components 18.
constexpr int MAX_SCANS = 64;
// A whole-image coefficient (64 of 16 bits) per 8 x 8 block of each component.
constexpr uint64_t COEFFICIENT_BLOCK_BYTES = 64 * sizeof(JCOEF);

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

// Called as the decoder reads its input: a file of more scans than MAX_SCANS is refused as corrupt.
void watchScans(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS)
        onError(cinfo);
}

// What a file of several scans (progressive, or one scan per component) keeps for the whole
// image before it gives its first row; a single-scan file keeps nothing of the kind.
uint64_t coefficientBytes(const jpeg_decompress_struct& cinfo)
{
    if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components)
        return 0;
    uint64_t bytes = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        const uint64_t across = (uint64_t{component.width_in_blocks} + component.h_samp_factor - 1) /
                                component.h_samp_factor * component.h_samp_factor;
        const uint64_t down = (uint64_t{component.height_in_blocks} + component.v_samp_factor - 1) /
                              component.v_samp_factor * component.v_samp_factor;
        bytes += across * down * COEFFICIENT_BLOCK_BYTES;
    }
    return bytes;
}

// Everything libjpeg touches lives in the caller's `state`; only plain values live in decode()'s
// frame, which a longjmp may leave at any library call. Rows are allocated through the library.
struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
    jpeg_progress_mgr progress;
};

bool decode(DecodeState* state, FILE* file, uint64_t budgetBytes, RowSink* sink)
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
    // Whatever libjpeg allocates stays within the budget; beyond it the decoder fails cleanly.
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(budgetBytes, std::numeric_limits<long>::max()));
    state->progress.progress_monitor = watchScans;
    cinfo->progress = &state->progress;
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    if (coefficientBytes(*cinfo) > budgetBytes) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    // CMYK and YCCK have no conversion to RGB in libjpeg.
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(cinfo);
    // Before jpeg_start_decompress, which allocates the decoder's buffers.
    const uint64_t expansion = cinfo->arith_code ? CodecExpansion::UNBOUNDED : CodecExpansion::JPEG_HUFFMAN;
    const int bitsPerPixel = 8 * cinfo->output_components;
    if (!sink->begin({.pixelsWide = cinfo->output_width,
                      .pixelsHigh = cinfo->output_height,
                      .bitsPerPixel = bitsPerPixel,
                      .leastFileBytes = CodecExpansion::leastFileBytes(cinfo->output_width, cinfo->output_height,
                                                                       bitsPerPixel, expansion)})) {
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

bool JpegReader::read(const std::string& path, uint64_t budgetBytes, RowSink& sink)
{
    const File file(std::fopen(path.c_str(), "rbe"));
    // A file beyond the cap is refused before anything is decoded or allocated; the progress
    // monitor holds the same cap while decoding.
    if (!file || countJpegScans(file.get(), MAX_SCANS) > MAX_SCANS || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return false;
    const auto state = std::make_unique<DecodeState>();
    return decode(state.get(), file.get(), budgetBytes, &sink);
}
