#include "HttpUploadFile.h"

#include "FileSystem.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

HttpUploadFile::HttpUploadFile(const QString& folder)
{
    if (folder.isEmpty()) {
        m_failed = true;
        return;
    }
    m_sidePath = QFile::encodeName(folder) + ".upload-XXXXXX";
    m_fd = ::mkostemp(m_sidePath.data(), O_CLOEXEC);
    if (m_fd < 0)
        fail(errno);
}

void HttpUploadFile::fail(int error)
{
    if (!m_failed)
        m_errno = error;
    m_failed = true;
}

QString HttpUploadFile::error() const
{
    if (!m_failed)
        return {};
    return m_errno ? FileSystem::reasonFor(m_errno) : QStringLiteral("no private temporary folder");
}

HttpUploadFile::~HttpUploadFile()
{
    closeAndRemove();
}

void HttpUploadFile::closeAndRemove()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    ::unlink(m_sidePath.constData());
    m_fd = -1;
}

void HttpUploadFile::write(QByteArrayView bytes)
{
    m_size += bytes.size();
    while (!m_failed && !bytes.isEmpty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), static_cast<size_t>(bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC);
            break;
        }
        bytes = bytes.sliced(n);
    }
}

bool HttpUploadFile::commit(const QString& path)
{
    if (m_failed || m_fd < 0) {
        closeAndRemove();
        return false;
    }
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (closed && std::rename(m_sidePath.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    fail(errno);
    ::unlink(m_sidePath.constData());
    return false;
}
