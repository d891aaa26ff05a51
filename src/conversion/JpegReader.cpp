#include "JpegReader.h"

#include "CodecExpansion.h"
#include "FileCloser.h"
#include "JpegScanCount.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <limits>
#include <memory>

#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>

namespace {

constexpr uint8_t SOI_MARKER[] = {0xFF, 0xD8, 0xFF};
// Every scan passes over the whole image, so scans multiply the time: a progressive file from an
// ordinary encoder has about ten, libjpeg's progression for four components 18.
constexpr int MAX_SCANS = 64;
// A whole-image coefficient (64 of 16 bits) per 8 x 8 block of each component.
constexpr uint64_t COEFFICIENT_BLOCK_BYTES = 64 * sizeof(JCOEF);
constexpr int MARKER_PREFIX = 0xFF;
constexpr int SOS_MARKER = 0xDA;
constexpr int EOI_MARKER = 0xD9;
constexpr size_t PADDING_READ_BYTES = 4096;

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// setjmp in decode().
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    // The file the decoder reads, to look at bytes it passed over.
    FILE* file = nullptr;
};

[[noreturn]] void onError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings about bytes outside the image data, which leave every pixel as the file gives it.
bool isHarmless(int messageCode)
{
    return messageCode == JWRN_JFIF_MAJOR || messageCode == JWRN_ADOBE_XFORM || messageCode == JWRN_BOGUS_ICC;
}

// True when the `count` bytes that the decoder passed over before the marker it has just found are
// all zero. They end where its source stands, or, when it refilled its buffer while reading the
// marker, before the run of 0xFF fill bytes that precedes the marker.
bool passedOverZeros(const jpeg_decompress_struct& cinfo, FILE* file, uint64_t count)
{
    const long fileAt = std::ftell(file);
    if (fileAt < 0 || static_cast<uint64_t>(fileAt) < cinfo.src->bytes_in_buffer)
        return false;
    uint64_t end = static_cast<uint64_t>(fileAt) - cinfo.src->bytes_in_buffer;
    std::array<uint8_t, PADDING_READ_BYTES> bytes{};
    bool inFill = true;
    uint64_t zeros = 0;
    while (zeros < count && end > 0) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(end, bytes.size()));
        if (pread(fileno(file), bytes.data(), length, static_cast<off_t>(end - length)) != static_cast<ssize_t>(length))
            return false;
        for (size_t i = length; i-- > 0 && zeros < count;) {
            if (inFill && bytes[i] == MARKER_PREFIX)
                continue;
            inFill = false;
            if (bytes[i] != 0)
                return false;
            ++zeros;
        }
        end -= length;
    }
    return zeros == count;
}

// Bytes that the decoder passed over before a marker ("extraneous data"). In the headers, before
// the first scan, they lie outside the image data (a wrong segment length in a camera's metadata)
// and are read past. Once scan data has begun they are scan data that decoded short, which is
// damage, except for zero bytes before the end marker: padding written after the last block.
bool isHarmlessExtraneousData(const jpeg_decompress_struct& cinfo, FILE* file)
{
    const int count = cinfo.err->msg_parm.i[0];
    const int marker = cinfo.err->msg_parm.i[1];
    if (cinfo.input_scan_number == 0)
        return marker != SOS_MARKER;
    return marker == EOI_MARKER && count > 0 && passedOverZeros(cinfo, file, static_cast<uint64_t>(count));
}

// Every other warning (a truncated or corrupt stream that libjpeg would patch over with grey)
// ends decoding, since a patched image is no faithful picture of the sky.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0 || isHarmless(cinfo->err->msg_code))
        return;
    if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA &&
        isHarmlessExtraneousData(*reinterpret_cast<j_decompress_ptr>(cinfo),
                                 reinterpret_cast<ErrorManager*>(cinfo->err)->file))
        return;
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
    state->error.file = file;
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
    // Arithmetic coding may stand for any number of empty blocks in a few bytes, and its scans may
    // end before their blocks without any fault, so its data bounds nothing: it is refused. CMYK
    // and YCCK have no conversion to RGB in libjpeg.
    if (cinfo->arith_code || cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(cinfo);
    // Before jpeg_start_decompress, which allocates the decoder's buffers: the whole-image
    // coefficients and the decoded image share one budget.
    const int bitsPerPixel = 8 * cinfo->output_components;
    const uint64_t imageBytes = uint64_t{cinfo->output_width} * cinfo->output_height * cinfo->output_components;
    if (imageBytes > budgetBytes || coefficientBytes(*cinfo) > budgetBytes - imageBytes) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    if (!sink->begin({.pixelsWide = cinfo->output_width,
                      .pixelsHigh = cinfo->output_height,
                      .bitsPerPixel = bitsPerPixel,
                      .leastFileBytes = CodecExpansion::leastFileBytes(cinfo->output_width, cinfo->output_height,
                                                                       bitsPerPixel, CodecExpansion::JPEG_HUFFMAN)})) {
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
