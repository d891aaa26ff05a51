#include "PngReader.h"

#include "CodecExpansion.h"
#include "FileCloser.h"
#include "PaletteExpander.h"

#include <new>
#include <optional>
#include <vector>

#include <png.h>

namespace {

constexpr size_t SIGNATURE_BYTES = 8;
// libpng reads its data in pieces of a few KiB; a larger stdio buffer saves most read calls.
constexpr size_t READ_BUFFER_BYTES = 1 << 20;
// Once the last row is decoded, libpng reads on to the end of the image stream. In an ordinary
// file that is a few bytes (the stream's end and the last chunk's CRC, which are then checked); a
// stream that goes on after the image is cut short here, since all it could add is time.
constexpr size_t READ_AFTER_LAST_ROW_BYTES = 16 << 10;
// Given PNG_HANDLE_CHUNK_NEVER with a count of -1, libpng passes over every ancillary chunk it
// knows except tRNS, and every unknown one; tRNS is named on its own, since transparency has no
// part in the values either.
constexpr png_byte TRANSPARENCY_CHUNK[] = {'t', 'R', 'N', 'S', '\0'};

// The row that png_read_row is filling, handed over once it returns.
struct PendingRow {
    bool filling = false;
    png_uint_32 y = 0;
    png_uint_32 firstColumn = 0;
    png_uint_32 columnStep = 1;
    png_uint_32 count = 0;
};

// Everything decode() uses that has a destructor or must outlive a longjmp: decode()'s frame holds
// only plain values, since a longjmp may leave it at any library call.
struct DecodeState {
    FILE* file = nullptr;
    RowSink* sink = nullptr;
    // Known once the rows begin.
    bool rowsBegun = false;
    png_uint_32 height = 0;
    bool interlaced = false;
    size_t readAfterLastRow = 0;
    bool cutShort = false;
    PendingRow pending;
    std::vector<uint8_t> row;
    std::vector<uint8_t> rgb;
    std::optional<PaletteExpander> palette;
};

[[noreturn]] void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

bool lastRowDecoded(png_structp png, const DecodeState& state)
{
    if (!state.rowsBegun)
        return false;
    return state.interlaced ? png_get_current_pass_number(png) >= PNG_INTERLACE_ADAM7_PASSES
                            : png_get_current_row_number(png) >= state.height;
}

void readData(png_structp png, png_bytep data, size_t length)
{
    auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
    if (lastRowDecoded(png, *state)) {
        state->readAfterLastRow += length;
        if (state->readAfterLastRow > READ_AFTER_LAST_ROW_BYTES) {
            state->cutShort = true;
            png_error(png, "stream goes on after the last row");
        }
    }
    if (std::fread(data, 1, length, state->file) != length)
        png_error(png, "read error");
}

// Sets the transformations that give the row layouts: grey below 8 bits widened to 8, grey+alpha
// as grey; 16-bit samples stay big-endian. Palette indices stay packed; deliver() looks them up.
// Interlaced files are read pass by pass, as the passes' own small rows.
void setTransformations(png_structp png, png_infop info)
{
    const int colorType = png_get_color_type(png, info);
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_strip_alpha(png);
    png_read_update_info(png, info);
}

// Sizes the row buffers and, for a palette image, its expander; false when memory runs out. A
// function of its own, so that no object with a destructor lives in decode()'s frame.
bool prepareRows(DecodeState* state, size_t rowBytes, png_uint_32 width, const png_color* entries, int entryCount,
                 int bitDepth)
{
    try {
        state->row.resize(rowBytes);
        if (entries) {
            std::vector<uint8_t> rgb;
            for (int i = 0; i < entryCount; ++i)
                rgb.insert(rgb.end(), {entries[i].red, entries[i].green, entries[i].blue});
            state->palette.emplace(static_cast<unsigned>(bitDepth), std::move(rgb));
            state->rgb.resize(size_t{width} * 3);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Hands the pending row to the sink, palette indices looked up; false for an index beyond the
// palette.
bool deliver(DecodeState* state)
{
    const PendingRow row = state->pending;
    state->pending.filling = false;
    const uint8_t* pixels = state->row.data();
    if (state->palette) {
        if (!state->palette->expand(pixels, row.count, state->rgb.data()))
            return false;
        pixels = state->rgb.data();
    }
    state->sink->pixels(row.y, row.firstColumn, row.columnStep, row.count, pixels);
    return true;
}

bool readRow(png_structp png, DecodeState* state, png_uint_32 y, png_uint_32 firstColumn, png_uint_32 columnStep,
             png_uint_32 count)
{
    state->pending = {.filling = true, .y = y, .firstColumn = firstColumn, .columnStep = columnStep, .count = count};
    png_read_row(png, state->row.data(), nullptr);
    return deliver(state);
}

bool decode(png_structp png, png_infop info, DecodeState* state)
{
    if (setjmp(png_jmpbuf(png)))
        // Cut short after the last row: that row is complete in the buffer, but not yet handed over.
        return state->cutShort && state->pending.filling && deliver(state);
    png_set_read_fn(png, state, readData);
    // libpng's own benign-error setting stays: errors within the rows and CRC errors fail the file,
    // and what it demotes is confined to chunks that are not decoded and to data after the last
    // row, which cannot change a pixel. Palette indices are checked as they are looked up.
    // Only the chunks the pixels need are decoded: texts, colour profiles and the rest are passed
    // over unread, so a malformed or huge one costs nothing.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, TRANSPARENCY_CHUNK, 1);
    // Each IDAT chunk's CRC already covers the compressed bytes, so zlib's own Adler-32 of the
    // inflated data (a sixth of the decoding time) adds no protection.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const uint64_t storedBitsPerPixel = uint64_t{png_get_channels(png, info)} * static_cast<uint64_t>(bitDepth);
    png_colorp entries = nullptr;
    int entryCount = 0;
    const bool isPalette = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (isPalette && !png_get_PLTE(png, info, &entries, &entryCount))
        return false;
    setTransformations(png, info);
    if (!state->sink->begin({.pixelsWide = width,
                             .pixelsHigh = height,
                             .bitsPerPixel =
                                 isPalette ? 24 : png_get_channels(png, info) * png_get_bit_depth(png, info),
                             .bigEndianSamples = true,
                             .leastFileBytes = CodecExpansion::leastFileBytes(width, height, storedBitsPerPixel,
                                                                             CodecExpansion::DEFLATE)}))
        return false;
    if (!prepareRows(state, png_get_rowbytes(png, info), width, entries, entryCount, bitDepth))
        return false;
    state->height = height;
    state->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    state->rowsBegun = true;
    if (!state->interlaced) {
        for (png_uint_32 y = 0; y < height; ++y)
            if (!readRow(png, state, y, 0, 1, width))
                return false;
    } else {
        // Without libpng's interlace handling each pass comes as its own rows, whose pixels lie
        // at a fixed column step; libpng skips the passes that hold no pixel.
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            const png_uint_32 columns = PNG_PASS_COLS(width, pass);
            const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
            if (columns == 0)
                continue;
            for (png_uint_32 r = 0; r < rows; ++r)
                if (!readRow(png, state, PNG_PASS_START_ROW(pass) + r * PNG_PASS_ROW_OFFSET(pass),
                             PNG_PASS_START_COL(pass), PNG_PASS_COL_OFFSET(pass), columns))
                    return false;
        }
    }
    // Nothing after the image data is read: the picture is complete.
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
    DecodeState state;
    state.file = file.get();
    state.sink = &sink;
    const bool decoded = info && decode(png, info, &state);
    png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
    return decoded;
}
