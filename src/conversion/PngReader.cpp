#include "PngReader.h"

#include "FileCloser.h"

#include <new>
#include <vector>

#include <png.h>

namespace {

constexpr size_t SIGNATURE_BYTES = 8;
// libpng reads its data in pieces of a few KiB; a larger stdio buffer saves most read calls.
constexpr size_t READ_BUFFER_BYTES = 1 << 20;

[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Sets the transformations that give the row layouts: palettes as RGB8 without alpha, grey below
// 8 bits widened to 8, grey+alpha as grey; 16-bit samples stay big-endian. Interlaced files are
// read pass by pass, as the passes' own small rows.
void setTransformations(png_structp png, png_infop info)
{
    const int colorType = png_get_color_type(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        png_set_strip_alpha(png);
    }
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
}

// Sizes the caller's row; a function of its own so that no object with a destructor lives in
// decode()'s frame, which a longjmp may leave at any library call.
png_bytep allocateRow(std::vector<uint8_t>* row, size_t bytes)
{
    try {
        row->resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return row->data();
}

// libpng reports errors by a longjmp back to the setjmp here; only plain values live in this frame.
bool decode(png_structp png, png_infop info, FILE* file, std::vector<uint8_t>* rowHolder, RowSink* sink)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    // A malformed ancillary chunk (a colour profile, text) is skipped with a warning.
    png_set_benign_errors(png, 1);
    // Each IDAT chunk's CRC already covers the compressed bytes, so zlib's own Adler-32 of the
    // inflated data (a sixth of the decoding time) adds no protection.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(png, info);
    setTransformations(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!sink->begin({.pixelsWide = width,
                      .pixelsHigh = height,
                      .bitsPerPixel = png_get_channels(png, info) * png_get_bit_depth(png, info),
                      .bigEndianSamples = true}))
        return false;
    png_bytep row = allocateRow(rowHolder, png_get_rowbytes(png, info));
    if (!row)
        return false;
    if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, row, nullptr);
            sink->row(y, width, row);
        }
    } else {
        // Without libpng's interlace handling each pass comes as its own rows, whose pixels lie
        // at a fixed column step; libpng skips the passes that hold no pixel.
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            const png_uint_32 columns = PNG_PASS_COLS(width, pass);
            const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
            if (columns == 0)
                continue;
            for (png_uint_32 r = 0; r < rows; ++r) {
                png_read_row(png, row, nullptr);
                sink->pixels(PNG_PASS_START_ROW(pass) + r * PNG_PASS_ROW_OFFSET(pass), PNG_PASS_START_COL(pass),
                             PNG_PASS_COL_OFFSET(pass), columns, row);
            }
        }
    }
    png_read_end(png, nullptr);
    return true;
}

} // namespace

bool PngReader::canRead(std::span<const uint8_t> head)
{
    return head.size() >= SIGNATURE_BYTES && png_sig_cmp(head.data(), 0, SIGNATURE_BYTES) == 0;
}

bool PngReader::read(const std::string& path, RowSink& sink)
{
    const File file(std::fopen(path.c_str(), "rbe"));
    if (!file || std::setvbuf(file.get(), nullptr, _IOFBF, READ_BUFFER_BYTES) != 0)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> row;
    const bool decoded = info && decode(png, info, file.get(), &row, &sink);
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    return decoded;
}
