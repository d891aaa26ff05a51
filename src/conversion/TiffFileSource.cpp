/*
 * Serves libtiff's reads of one file through static callbacks that get this object as their
 * handle. read and seek keep m_position; read goes to readAt, which copies small reads out of a 64
 * KiB window refilled from the file at the missed offset and passes large reads straight to pread.
 * write fails, close does nothing, and map reports no mapping, so libtiff always reads through
 * read.
 */
#include "TiffFileSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds a few thousand strips of an ordinary small-strip file; reads at least this large go
// straight to the caller.
constexpr size_t BUFFER_BYTES = 64 << 10;

TiffFileSource* sourceOf(thandle_t handle)
{
    return static_cast<TiffFileSource*>(handle);
}

// Up to `size` bytes at `position`, fewer only at the end of the file or on an error.
size_t preadFully(int fd, uint64_t position, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // A negative result other than EINTR, or 0 at end of file, stops the loop with a short
        // count.
        const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

} // namespace

// If open or fstat fails, m_size stays 0.
TiffFileSource::TiffFileSource(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat info {};
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0)
        m_size = static_cast<uint64_t>(info.st_size);
}

TiffFileSource::~TiffFileSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TIFF* TiffFileSource::openTiff(const std::string& name, TIFFOpenOptions* options)
{
    if (!isOpen())
        return nullptr;
    // "m": libtiff asks for no mapping.
    return TIFFClientOpenExt(name.c_str(), "rm", this, read, write, seek, close, size, map, unmap, options);
}

size_t TiffFileSource::readAt(uint64_t position, uint8_t* data, size_t size)
{
    // Large reads bypass the window and leave its contents in place.
    if (size >= BUFFER_BYTES)
        return preadFully(m_fd, position, data, size);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = position + done;
        // A miss refills from the missed byte. A window starting at 100 holding 65536 bytes serves
        // a read at 5000 from offset 4900; a read crossing its end copies the tail, then refills
        // from the next byte.
        if (at < m_bufferStart || at >= m_bufferStart + m_bufferBytes) {
            if (!m_buffer)
                m_buffer = std::make_unique_for_overwrite<uint8_t[]>(BUFFER_BYTES);
            m_bufferStart = at;
            m_bufferBytes = preadFully(m_fd, at, m_buffer.get(), BUFFER_BYTES);
            // Nothing more in the file: the read comes back short.
            if (m_bufferBytes == 0)
                break;
        }
        const size_t offset = static_cast<size_t>(at - m_bufferStart);
        const size_t count = std::min(size - done, m_bufferBytes - offset);
        std::memcpy(data + done, m_buffer.get() + offset, count);
        done += count;
    }
    return done;
}

tmsize_t TiffFileSource::read(thandle_t handle, void* data, tmsize_t size)
{
    TiffFileSource* source = sourceOf(handle);
    // A negative size is refused as an error.
    if (size < 0)
        return -1;
    const size_t got = source->readAt(source->m_position, static_cast<uint8_t*>(data), static_cast<size_t>(size));
    source->m_position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t TiffFileSource::write(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t TiffFileSource::seek(thandle_t handle, toff_t offset, int whence)
{
    TiffFileSource* source = sourceOf(handle);
    // SEEK_END counts from the size taken at open time.
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->m_position : source->m_size;
    // Refuses a position past 2^64 − 1 and any unknown whence, returning all bits set.
    if (offset > std::numeric_limits<uint64_t>::max() - base || whence < SEEK_SET || whence > SEEK_END)
        return static_cast<toff_t>(-1);
    // A position beyond the end is kept; reads there return 0 bytes.
    source->m_position = base + offset;
    return source->m_position;
}

// The file stays open until the source goes.
int TiffFileSource::close(thandle_t)
{
    return 0;
}

toff_t TiffFileSource::size(thandle_t handle)
{
    return sourceOf(handle)->m_size;
}

// Returning 0 means no mapping was made.
int TiffFileSource::map(thandle_t, void**, toff_t*)
{
    return 0;
}

void TiffFileSource::unmap(thandle_t, void*, toff_t) {}
