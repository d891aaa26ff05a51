/*
 * Reads FITS files back with CFITSIO so the tests can inspect what the conversion wrote. readFits
 * gathers the HDU count, the primary header's cards, the image size and the pixels as signed
 * 16-bit values, and gives nothing unless the image has exactly two axes. readUnsignedPixels reads
 * only the size and pixels, as unsigned 16-bit values. Both pass one status through every call, so
 * after a first failure later CFITSIO calls do nothing, and they check it once at the end.
 */
#include "FitsImage.h"

#include <QFile>

#include <fitsio.h>

std::optional<FitsImage> readFits(const QString& path)
{
    fitsfile* fits = nullptr;
    int status = 0;
    // On an open failure there is no file to close, so it returns at once.
    if (fits_open_diskfile(&fits, QFile::encodeName(path).constData(), READONLY, &status) != 0)
        return std::nullopt;
    FitsImage image;
    fits_get_num_hdus(fits, &image.hduCount, &status);
    int keyCount = 0;
    // keyCount is the number of keywords in the current HDU, the primary one just after opening.
    fits_get_hdrspace(fits, &keyCount, nullptr, &status);
    // The loop stops at the first card that fails to read.
    for (int i = 1; i <= keyCount && status == 0; ++i) {
        char name[FLEN_KEYWORD] = {};
        char value[FLEN_VALUE] = {};
        char comment[FLEN_COMMENT] = {};
        fits_read_keyn(fits, i, name, value, comment, &status);
        image.cards.emplace_back(name, value);
    }
    int axisCount = 0;
    long axes[2] = {0, 0};
    fits_get_img_dim(fits, &axisCount, &status);
    // Only the first two axes are read; axisCount is checked below, so an image of another rank
    // gives nothing.
    fits_get_img_size(fits, 2, axes, &status);
    image.width = axes[0];
    image.height = axes[1];
    image.pixels.resize(static_cast<size_t>(axes[0] * axes[1]));
    long first[2] = {1, 1};
    // An empty image skips the read, and the empty-image case is then left to the checks below.
    if (!image.pixels.empty())
        fits_read_pix(fits, TSHORT, first, static_cast<LONGLONG>(image.pixels.size()), nullptr, image.pixels.data(),
                      nullptr, &status);
    // A separate status lets the file close even after an earlier error, without hiding that
    // error.
    int closeStatus = 0;
    fits_close_file(fits, &closeStatus);
    if (status != 0 || axisCount != 2)
        return std::nullopt;
    return image;
}

std::vector<uint16_t> readUnsignedPixels(const QString& path, long* width, long* height)
{
    fitsfile* fits = nullptr;
    int status = 0;
    long axes[2] = {0, 0};
    std::vector<uint16_t> pixels;
    // If the file fails to open, width and height come back 0 and the result is empty.
    if (fits_open_diskfile(&fits, QFile::encodeName(path).constData(), READONLY, &status) == 0) {
        fits_get_img_size(fits, 2, axes, &status);
        pixels.resize(static_cast<size_t>(axes[0] * axes[1]));
        long first[2] = {1, 1};
        fits_read_pix(fits, TUSHORT, first, static_cast<LONGLONG>(pixels.size()), nullptr, pixels.data(), nullptr,
                      &status);
        int closeStatus = 0;
        fits_close_file(fits, &closeStatus);
    }
    *width = axes[0];
    *height = axes[1];
    return status == 0 ? pixels : std::vector<uint16_t>{};
}
