#include "PipeClient.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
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
    const bool written = write(request);
    closeRequest();
    return written;
}

bool PipeClient::write(const QByteArray& bytes)
{
    qsizetype written = 0;
    while (m_request >= 0 && written < bytes.size()) {
        const ssize_t n = ::write(m_request, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    return written == bytes.size();
}

void PipeClient::closeRequest()
{
    if (m_request >= 0)
        ::close(m_request);
    m_request = -1;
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
    return readUntil(std::nullopt).value_or(QByteArray());
}

std::optional<QByteArray> PipeClient::readAll(std::chrono::milliseconds timeout)
{
    return readUntil(std::chrono::steady_clock::now() + timeout);
}

std::optional<QByteArray> PipeClient::readUntil(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    QByteArray reply;
    char chunk[4096];
    while (m_response >= 0) {
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd entry{.fd = m_response, .events = POLLIN, .revents = 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0)
                return std::nullopt;
        }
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

bool PipeClient::stopListener(const QString& folder, const std::function<void()>& hasEnded)
{
    using namespace std::chrono_literals;
    const QByteArray requestPath = QFile::encodeName(folder + QStringLiteral("/request"));
    const QByteArray responsePath = QFile::encodeName(folder + QStringLiteral("/response"));
    // Opening for writing without blocking succeeds only once the listener waits for a client.
    int request = -1;
    for (int tries = 0; request < 0 && tries < 500; ++tries) {
        request = ::open(requestPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (request < 0)
            std::this_thread::sleep_for(10ms);
    }
    if (request < 0)
        return false;
    // Held until the listener has ended, so that its open of the response finds a reader.
    const int response = ::open(responsePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::unlink(requestPath.constData());
    ::unlink(responsePath.constData());
    ::close(request);
    hasEnded();
    if (response >= 0)
        ::close(response);
    return true;
}
