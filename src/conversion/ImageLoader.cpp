#include "ImageLoader.h"

#include "CameraRawReader.h"
#include "CodecExpansion.h"
#include "FileCloser.h"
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
#include <unistd.h>

namespace {

constexpr size_t SNIFF_BYTES = 16;

// The built-in readers, which decode straight from the file.
struct FileReader {
    bool (*canRead)(std::span<const uint8_t> head);
    bool (*read)(const std::string& path, uint64_t budgetBytes, RowSink& sink);
};
constexpr FileReader FILE_READERS[] = {
    {&JpegReader::canRead, &JpegReader::read},
    {&PngReader::canRead, [](const std::string& path, uint64_t, RowSink& sink) { return PngReader::read(path, sink); }},
    {&TiffReader::canRead, &TiffReader::read},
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

// The file's first bytes and its size; nothing for a file that cannot be read or is not regular.
struct FileStart {
    std::vector<uint8_t> head;
    uint64_t size = 0;
};

std::optional<FileStart> readStart(const std::string& path)
{
    const File file(std::fopen(path.c_str(), "rbe"));
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    FileStart start{.head = std::vector<uint8_t>(SNIFF_BYTES), .size = static_cast<uint64_t>(info.st_size)};
    start.head.resize(std::fread(start.head.data(), 1, SNIFF_BYTES, file.get()));
    return start;
}

std::optional<std::vector<uint8_t>> readAll(const std::string& path, uint64_t size)
{
    const File file(std::fopen(path.c_str(), "rbe"));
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

// What LibRaw may take for a camera raw file of `fileSize` bytes: its codecs (packed bits,
// lossless JPEG, deflate) store a photosite in no fewer bits than deflate's bound allows.
uint64_t maxCameraRawBytes(uint64_t fileSize)
{
    const uint64_t byRatio = fileSize > std::numeric_limits<uint64_t>::max() / CodecExpansion::DEFLATE
                                 ? std::numeric_limits<uint64_t>::max()
                                 : fileSize * CodecExpansion::DEFLATE;
    return std::min(byRatio, ImageLoader::decodeBudget());
}

// Passes a reader's declared shape on only when the file is large enough to hold its pixels and
// the packed rows fit the decode budget; the rows follow.
class LimitedSink final : public RowSink {
public:
    explicit LimitedSink(RowSink& sink, uint64_t fileBytes) : m_sink(sink), m_fileBytes(fileBytes) {}

    bool begin(const ImageShape& shape) override
    {
        if (shape.pixelsHigh == 0 || shape.bitsPerPixel <= 0 || shape.leastFileBytes > m_fileBytes)
            return false;
        const uint64_t rowBytes = (uint64_t{shape.pixelsWide} * static_cast<uint64_t>(shape.bitsPerPixel) + 7) / 8;
        return rowBytes <= ImageLoader::decodeBudget() / shape.pixelsHigh && m_sink.begin(shape);
    }
    void pixels(uint32_t y, uint32_t firstColumn, uint32_t columnStep, uint32_t count, const uint8_t* data) override
    {
        m_sink.pixels(y, firstColumn, columnStep, count, data);
    }

private:
    RowSink& m_sink;
    uint64_t m_fileBytes;
};

// Hands the first bitmap's rows to the sink; false for no bitmap.
bool deliver(const ImageReps& reps, RowSink& sink)
{
    if (reps.empty())
        return false;
    const BitmapImageRep& bitmap = *reps.front();
    const auto width = static_cast<uint32_t>(bitmap.pixelsWide());
    const auto height = static_cast<uint32_t>(bitmap.pixelsHigh());
    if (!sink.begin({.pixelsWide = width, .pixelsHigh = height, .bitsPerPixel = bitmap.bitsPerPixel()}))
        return false;
    for (uint32_t y = 0; y < height; ++y)
        sink.row(y, width, bitmap.bitmapData() + size_t{y} * bitmap.bytesPerRow());
    return true;
}

} // namespace

void ImageLoader::registerImageRepClass(const ImageRepClass& imageRepClass)
{
    Registry& r = registry();
    const std::lock_guard guard(r.lock);
    if (std::find(r.classes.begin(), r.classes.end(), imageRepClass) == r.classes.end())
        r.classes.push_back(imageRepClass);
}

uint64_t ImageLoader::decodeBudget()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

bool ImageLoader::load(const QString& path, RowSink& sink)
{
    const std::string localPath = QFile::encodeName(path).toStdString();
    const std::optional<FileStart> start = readStart(localPath);
    if (!start)
        return false;
    LimitedSink limited(sink, start->size);

    if (path.endsWith(QStringLiteral(".nef")) || path.endsWith(QStringLiteral(".cr2")))
        return deliver(CameraRawReader::imageRepsWithContentsOfFile(localPath, maxCameraRawBytes(start->size)),
                       limited);

    for (const ImageRepClass& imageRepClass : registeredClasses()) {
        if (!imageRepClass.canInitWithData(start->head))
            continue;
        // The bitmap shows the file's bytes, so they count against the budget too.
        if (start->size > decodeBudget())
            return false;
        std::optional<std::vector<uint8_t>> bytes = readAll(localPath, start->size);
        return bytes && deliver(imageRepClass.imageRepsWithData(std::move(*bytes)), limited);
    }
    for (const FileReader& reader : FILE_READERS)
        if (reader.canRead(start->head))
            return reader.read(localPath, decodeBudget(), limited);
    return false;
}
