#pragma once

#include "SerialTaskPool.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// An upload being received into a file of a folder. Every file operation (making the file,
// writing, naming it, removing it) runs on a thread of `writers`, in order, so the caller never
// waits for the disk: write() queues the bytes, and full() says when the queue holds
// HttpLimits::UPLOAD_QUEUE_MAX bytes, so that the caller stops taking bytes from its client
// until there is room again.
//
// The file has no name while it fills (O_TMPFILE), so an upload cut off, even by the end of the
// process, leaves nothing behind; where the file system cannot make unnamed files it fills under
// a hidden side name instead. commit() gives it its final name atomically, replacing an earlier
// file of that name, so a reader never sees a partly written upload. Dropped uncommitted, the file
// goes. Nothing is synced to disk: the file is a private working copy, not the user's data.
//
// Used from one thread, the caller's; only the function given to setWake() is called on a writer.
class HttpUploadFile {
public:
    // An empty `folder` gives an upload that counts its bytes and writes nothing.
    HttpUploadFile(const QString& folder, std::shared_ptr<SerialTaskPool> writers);
    ~HttpUploadFile();
    HttpUploadFile(const HttpUploadFile&) = delete;
    HttpUploadFile& operator=(const HttpUploadFile&) = delete;

    // Called on a writer thread when the queue has room again after full(), and when a commit has
    // ended. Set before the first write.
    void setWake(std::function<void()> wake);

    // A failed write is remembered; the bytes are counted all the same.
    void write(QByteArrayView bytes);
    bool full() const;
    // Bytes given to write().
    qint64 size() const { return m_size; }
    // Bytes in the file so far.
    qint64 written() const;
    // Fails the upload as a failed write would, with that error number.
    void fail(int error);
    bool failed() const;

    // Names the file `path` once every byte given before is in it. committed() is empty until
    // then, and then says whether it worked: false when any write failed or the naming did;
    // error() then says why.
    void commit(const QString& path);
    std::optional<bool> committed() const;
    QString error() const;

private:
    struct Shared;

    std::shared_ptr<SerialTaskPool> m_writers;
    std::shared_ptr<SerialTaskPool::Strand> m_strand;
    std::shared_ptr<Shared> m_shared;
    qint64 m_size = 0;
};
