#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// An upload being received into a private side file of a folder. It appears under its final
// name only through commit(), an atomic rename, so a reader never sees a partly written upload;
// dropped uncommitted, the side file is removed. Nothing is synced to disk: the file is a
// private working copy, not the user's data.
class HttpUploadFile {
public:
    // An empty `folder` (or one where no file can be made) gives an upload that counts its
    // bytes and writes nothing.
    explicit HttpUploadFile(const QString& folder);
    ~HttpUploadFile();
    HttpUploadFile(const HttpUploadFile&) = delete;
    HttpUploadFile& operator=(const HttpUploadFile&) = delete;

    // A failed write is remembered; the bytes are counted all the same.
    void write(QByteArrayView bytes);
    qint64 size() const { return m_size; }
    // Replaces `path` with what was written. False when any write failed or the rename did;
    // error() then says why.
    bool commit(const QString& path);
    QString error() const;

private:
    void fail(int error);
    void closeAndRemove();

    // -1 when no side file is open.
    int m_fd = -1;
    QByteArray m_sidePath;
    qint64 m_size = 0;
    bool m_failed = false;
    int m_errno = 0; // of the first failure, 0 for none or no folder
};
