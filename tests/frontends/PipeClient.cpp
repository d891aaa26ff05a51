#include "PipeClient.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int openRetrying(const QByteArray& path, int mode)
{
    int fd = -1;
    do {
        fd = ::open(path.constData(), mode | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

PipeClient::PipeClient(const QString& folder)
{
    m_request = openRetrying(QFile::encodeName(folder + QStringLiteral("/request")), O_WRONLY);
    if (m_request >= 0)
        m_response = openRetrying(QFile::encodeName(folder + QStringLiteral("/response")), O_RDONLY);
}

PipeClient::~PipeClient()
{
    closeResponse();
    if (m_request >= 0)
        ::close(m_request);
}

bool PipeClient::send(const QByteArray& request)
{
    qsizetype written = 0;
    while (m_request >= 0 && written < request.size()) {
        const ssize_t n = ::write(m_request, request.constData() + written, static_cast<size_t>(request.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    if (m_request >= 0)
        ::close(m_request);
    m_request = -1;
    return written == request.size();
}

QByteArray PipeClient::readLine()
{
    QByteArray line;
    char byte = 0;
    while (m_response >= 0) {
        const ssize_t n = ::read(m_response, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(byte);
        if (byte == '\n')
            break;
    }
    return line;
}

QByteArray PipeClient::readAll()
{
    QByteArray reply;
    char chunk[4096];
    while (m_response >= 0) {
        const ssize_t n = ::read(m_response, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(chunk, n);
    }
    return reply;
}

void PipeClient::closeResponse()
{
    if (m_response >= 0)
        ::close(m_response);
    m_response = -1;
}

QByteArray PipeClient::exchange(const QString& folder, const QByteArray& request)
{
    PipeClient client(folder);
    if (!client.isOpen() || !client.send(request))
        return {};
    return client.readAll();
}
