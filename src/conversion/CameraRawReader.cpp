#include "CameraRawReader.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

#include <libraw/libraw.h>

namespace {

constexpr int OUTPUT_BITS = 16;
constexpr int RGB_COLORS = 3;
// Bytes LibRaw keeps per raw photosite while it develops an image: the 16-bit raw data (one
// sample of a colour filter array, or up to four of an image without one), its four-channel
// 16-bit working image and the developed RGB16 copy.
constexpr uint64_t CFA_BYTES_PER_PHOTOSITE = 2 + 8 + 6;
constexpr uint64_t FULL_COLOUR_BYTES_PER_PHOTOSITE = 8 + 8 + 6;
// Warnings that LibRaw left pixels undecoded (no JPEG or JPEG 2000 decoder for the data).
constexpr unsigned PIXELS_LOST_WARNINGS = LIBRAW_WARN_NO_JPEGLIB | LIBRAW_WARN_NO_JASPER;

struct MemImageFreer {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

bool succeeded(int result)
{
    return result == LIBRAW_SUCCESS;
}

// LibRaw reports raw data that ends early or does not decode through its data-error callback and
// goes on with zeros. Such a file fails; LibRaw is asked to stop at its next check. The callback
// may come from LibRaw's decoding threads.
struct DataErrors {
    LibRaw* raw = nullptr;
    std::atomic<bool> seen = false;
};

void onDataError(void* context, const char*, int)
{
    auto* errors = static_cast<DataErrors*>(context);
    errors->seen = true;
    errors->raw->setCancelFlag();
}

// LibRaw's own file streams open without close-on-exec. This one is LibRaw's stdio stream over
// a file opened with it; the base opens nothing for an empty name and closes `f` when it goes.
class CloseOnExecStream : public LibRaw_bigfile_datastream {
public:
    explicit CloseOnExecStream(const std::string& path) : LibRaw_bigfile_datastream("")
    {
        f = std::fopen(path.c_str(), "rbe");
        struct stat file {};
        if (!f || fstat(fileno(f), &file) != 0)
            return;
        filename = path;
        _fsize = file.st_size;
    }
};

} // namespace

ImageReps CameraRawReader::imageRepsWithContentsOfFile(const std::string& path, uint64_t maxBitmapBytes)
{
    CloseOnExecStream stream(path);
    if (!stream.valid())
        return {};
    // LibRaw's object is large; it lives on the heap, and its destructor recycles what it holds.
    const auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    libraw_output_params_t& params = raw->imgdata.params;
    params.output_bps = OUTPUT_BITS;
    params.gamm[0] = 1.0;
    params.gamm[1] = 1.0;
    params.no_auto_bright = 1;
    DataErrors errors{.raw = raw.get()};
    raw->set_dataerror_handler(onDataError, &errors);
    if (!succeeded(raw->open_datastream(&stream)) || errors.seen)
        return {};
    // Checked before unpacking, which allocates the raw data.
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    const uint64_t bytesPerPhotosite =
        raw->imgdata.idata.filters != 0 ? CFA_BYTES_PER_PHOTOSITE : FULL_COLOUR_BYTES_PER_PHOTOSITE;
    if (sizes.raw_width == 0 || sizes.raw_height == 0 ||
        uint64_t{sizes.raw_width} * sizes.raw_height > maxBitmapBytes / bytesPerPhotosite)
        return {};
    const auto damaged = [&] { return errors.seen || (raw->imgdata.process_warnings & PIXELS_LOST_WARNINGS) != 0; };
    if (!succeeded(raw->unpack()) || damaged() || !succeeded(raw->dcraw_process()) || damaged())
        return {};
    int error = LIBRAW_SUCCESS;
    std::shared_ptr<libraw_processed_image_t> image(raw->dcraw_make_mem_image(&error), MemImageFreer());
    if (!image || !succeeded(error) || image->type != LIBRAW_IMAGE_BITMAP || image->colors != RGB_COLORS ||
        image->bits != OUTPUT_BITS)
        return {};
    const uint64_t bytesPerRow = uint64_t{image->width} * RGB_COLORS * (OUTPUT_BITS / 8);
    if (uint64_t{image->data_size} < bytesPerRow * image->height)
        return {};
    // The bitmap shows LibRaw's developed pixels in place and keeps them alive.
    const uint8_t* pixels = image->data;
    const uint64_t width = image->width;
    const uint64_t height = image->height;
    std::unique_ptr<BitmapImageRep> bitmap = BitmapImageRep::withPixels(std::move(image), pixels, width, height,
                                                                        RGB_COLORS * OUTPUT_BITS, bytesPerRow);
    ImageReps reps;
    if (bitmap)
        reps.push_back(std::move(bitmap));
    return reps;
}
