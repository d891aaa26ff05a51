#include "ImageLoader.h"

#include "CameraRawReader.h"
#include "JpegReader.h"
#include "PngReader.h"
#include "TiffReader.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

constexpr size_t SNIFF_BYTES = 16;

// The built-in readers, which decode straight from the file.
struct FileReader {
    bool (*canRead)(std::span<const uint8_t> head);
    ImageReps (*imageRepsWithContentsOfFile)(const std::string& path, uint64_t maxBitmapBytes);
};
constexpr FileReader FILE_READERS[] = {
    {&JpegReader::canRead, &JpegReader::imageRepsWithContentsOfFile},
    {&PngReader::canRead, &PngReader::imageRepsWithContentsOfFile},
    {&TiffReader::canRead, &TiffReader::imageRepsWithContentsOfFile},
};

struct Registry {
    std::mutex lock;
    std::vector<ImageRepClass> classes;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

std::vector<ImageRepClass> registeredClasses()
{
    Registry& r = registry();
    const std::lock_guard guard(r.lock);
    return r.classes;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file's first bytes and its size; nothing for a file that cannot be read or is not regular.
struct FileStart {
    std::vector<uint8_t> head;
    uint64_t size = 0;
};

std::optional<FileStart> readStart(const std::string& path)
{
    const File file(std::fopen(path.c_str(), "rb"));
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    FileStart start{.head = std::vector<uint8_t>(SNIFF_BYTES), .size = static_cast<uint64_t>(info.st_size)};
    start.head.resize(std::fread(start.head.data(), 1, SNIFF_BYTES, file.get()));
    return start;
}

std::optional<std::vector<uint8_t>> readAll(const std::string& path, uint64_t size)
{
    const File file(std::fopen(path.c_str(), "rb"));
    if (!file || size > std::numeric_limits<size_t>::max())
        return std::nullopt;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return std::nullopt;
    return bytes;
}

uint64_t maxBitmapBytes(uint64_t fileSize)
{
    return fileSize > std::numeric_limits<uint64_t>::max() / ImageLoader::MAX_DECODE_RATIO
               ? std::numeric_limits<uint64_t>::max()
               : fileSize * ImageLoader::MAX_DECODE_RATIO;
}

} // namespace

void ImageLoader::registerImageRepClass(const ImageRepClass& imageRepClass)
{
    Registry& r = registry();
    const std::lock_guard guard(r.lock);
    if (std::find(r.classes.begin(), r.classes.end(), imageRepClass) == r.classes.end())
        r.classes.push_back(imageRepClass);
}

ImageReps ImageLoader::imageRepsWithContentsOfFile(const QString& path)
{
    const std::string localPath = QFile::encodeName(path).toStdString();
    const std::optional<FileStart> start = readStart(localPath);
    if (!start)
        return {};
    const uint64_t maxBytes = maxBitmapBytes(start->size);

    if (path.endsWith(QStringLiteral(".nef")) || path.endsWith(QStringLiteral(".cr2")))
        return CameraRawReader::imageRepsWithContentsOfFile(localPath, maxBytes);

    for (const ImageRepClass& imageRepClass : registeredClasses()) {
        if (!imageRepClass.canInitWithData(start->head))
            continue;
        std::optional<std::vector<uint8_t>> bytes = readAll(localPath, start->size);
        return bytes ? imageRepClass.imageRepsWithData(std::move(*bytes)) : ImageReps{};
    }
    for (const FileReader& reader : FILE_READERS)
        if (reader.canRead(start->head))
            return reader.imageRepsWithContentsOfFile(localPath, maxBytes);
    return {};
}
