#include "Convert.h"

#include "ImageLoader.h"
#include "LibraryOpening.h"
#include "PixelBuffer.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fitsio.h>

namespace {

// The path as CFITSIO takes it; nothing when it holds a character outside ASCII (or a NUL,
// which would cut the path short).
std::optional<std::string> asciiPath(const QString& path)
{
    std::string ascii;
    ascii.reserve(static_cast<size_t>(path.size()));
    for (const QChar ch : path) {
        if (ch.unicode() == 0 || ch.unicode() > 0x7F)
            return std::nullopt;
        ascii.push_back(static_cast<char>(ch.unicode()));
    }
    return ascii;
}

// Removes whatever the path names (a file or a link), tested as a plain path and not as a
// CFITSIO name, so that brackets in it mean nothing. Whether the removal succeeded is not asked:
// creating the file then fails.
void removeExisting(const std::string& path)
{
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored)))
        std::filesystem::remove(path, ignored);
}

// CFITSIO's disk-file form reads the name without its extended syntax, so brackets or a
// "mem://" in it cannot turn the write into a filter, a template or another driver. It does drop
// leading blanks, which an absolute path cannot have; a relative one is anchored with "./".
std::string diskName(const std::string& path)
{
    return path.empty() || path.front() == '/' ? path : "./" + path;
}

bool writeFits(const std::string& path, const PixelBuffer& buffer)
{
    removeExisting(path);
    int status = 0;
    fitsfile* fits = nullptr;
    {
        const LibraryOpening opening(path);
        if (fits_create_diskfile(&fits, diskName(path).c_str(), &status) != 0)
            return false;
    }
    long axes[2] = {static_cast<long>(buffer.width()), static_cast<long>(buffer.height())};
    fits_create_img(fits, SHORT_IMG, 2, axes, &status);
    // The values are clamped already, so CFITSIO writes them as they are, with no conversion.
    fits_write_pix(fits, TSHORT, std::array<long, 2>{1, 1}.data(), LONGLONG{axes[0]} * axes[1],
                   const_cast<int16_t*>(buffer.values()), &status);
    // Closes even after an error. Any report (a full disk, a file-size limit) is a failure, and
    // the partial file goes.
    fits_close_file(fits, &status);
    if (status == 0)
        return true;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return false;
}

} // namespace

bool Convert(const QString& input, const QString& output)
{
    PixelBuffer buffer(ImageLoader::decodeBudget());
    if (!ImageLoader::load(input, buffer))
        return false;
    const std::optional<std::string> path = asciiPath(output);
    return path && writeFits(*path, buffer);
}
