#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tiffio.h>

// A TIFF file as libtiff reads it, through a buffer of our own: a file of many small strips
// then costs a few reads of the buffer's size instead of a seek and a read for every strip. Read
// with pread(2) and never mapped, so a file that shrinks while it is read gives a read error
// rather than a SIGBUS. Used by one thread.
class TiffFileSource {
public:
    // Opens `path` read-only, with close-on-exec; isOpen() tells whether it succeeded.
    explicit TiffFileSource(const std::string& path);
    ~TiffFileSource();
    TiffFileSource(const TiffFileSource&) = delete;
    TiffFileSource& operator=(const TiffFileSource&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // A libtiff handle that reads through this source, which must outlive it; null on failure.
    TIFF* openTiff(const std::string& name, TIFFOpenOptions* options);

private:
    static tmsize_t read(thandle_t source, void* data, tmsize_t size);
    static tmsize_t write(thandle_t source, void* data, tmsize_t size);
    static toff_t seek(thandle_t source, toff_t offset, int whence);
    static int close(thandle_t source);
    static toff_t size(thandle_t source);
    static int map(thandle_t source, void** base, toff_t* size);
    static void unmap(thandle_t source, void* base, toff_t size);

    size_t readAt(uint64_t position, uint8_t* data, size_t size);

    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint64_t m_bufferStart = 0; // the file offset of m_buffer[0]
    size_t m_bufferBytes = 0;   // bytes of the file held from m_bufferStart on
};
