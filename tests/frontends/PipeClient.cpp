/*
 * Drives the listener's two FIFOs with bounded waits. A client opens "request" for writing
 * (retrying until a reader exists), then "response" for reading without blocking; requests go
 * through write or send, and replies come back through readLine, readReply or readAll, each of
 * which polls through waitForReply against one deadline before every read. Both descriptors are
 * owned and closed exactly once, -1 marking a closed end; moves hand them over by setting the
 * source's ends to -1.
 */
#include "PipeClient.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray pipePath(const QString& folder, const char* name)
{
    return QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(name));
}

// Opens a FIFO for writing once it has a reader, trying again until `deadline`; the descriptor
// is left in blocking mode.
int openWriter(const QByteArray& path, Clock::time_point deadline)
{
    for (;;) {
        // O_NONBLOCK makes the open fail with ENXIO at once while no reader has the FIFO open,
        // instead of blocking with no deadline.
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // ENXIO and EINTR mean "try again"; any other error, or a passed deadline, ends with -1.
        if ((errno != ENXIO && errno != EINTR) || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A reader opened this way counts as one for the listener at once; until a writer has come,
// the pipe shows neither bytes nor an end to poll.
int openReader(const QByteArray& path)
{
    return ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

PipeClient::PipeClient(const QString& folder)
{
    // The response is opened only after the request has a reader, so a failed request leaves both
    // ends at -1.
    m_request = openWriter(pipePath(folder, "request"), Clock::now() + WAIT);
    if (m_request >= 0)
        m_response = openReader(pipePath(folder, "response"));
}

PipeClient::PipeClient(PipeClient&& other) noexcept
    : m_request(std::exchange(other.m_request, -1)), m_response(std::exchange(other.m_response, -1))
{
}

PipeClient::~PipeClient()
{
    closeResponse();
    closeRequest();
}

PipeClient PipeClient::readerOnly(const QString& folder)
{
    // The default constructor leaves m_request at -1, so isOpen is false and write sends nothing.
    PipeClient reader;
    reader.m_response = openReader(pipePath(folder, "response"));
    return reader;
}

bool PipeClient::send(const QByteArray& request)
{
    const bool written = write(request);
    // Closing the request end gives the listener end of file on "request", the sign that the
    // request is whole.
    closeRequest();
    return written;
}

bool PipeClient::write(const QByteArray& bytes)
{
    qsizetype written = 0;
    while (m_request >= 0 && written < bytes.size()) {
        const ssize_t n = ::write(m_request, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        // An interrupted write is tried again; 0 or any other error stops the loop, and the byte
        // count then tells the caller.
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

bool PipeClient::waitForReply(Clock::time_point deadline) const
{
    for (;;) {
        // Rounding up keeps a deadline less than a millisecond away from turning into a poll with
        // no wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{.fd = m_response, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // poll also reports a pipe whose writer has gone, so the read that follows sees 0 and ends
        // the reply; an error other than EINTR is also handed to the read to report.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

QByteArray PipeClient::readLine(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    QByteArray line;
    char byte = 0;
    while (m_response >= 0 && waitForReply(deadline)) {
        // One byte at a time, so nothing past the line feed is taken from the pipe; those bytes
        // stay for the next read.
        const ssize_t n = ::read(m_response, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        line.append(byte);
        if (byte == '\n')
            break;
    }
    return line;
}

std::optional<QByteArray> PipeClient::readReply(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    QByteArray reply;
    char chunk[4096];
    while (m_response >= 0 && waitForReply(deadline)) {
        const ssize_t n = ::read(m_response, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        reply.append(chunk, n);
        // The test is on all that has come so far, so a marker split across two chunks is still
        // found; "<<<EOF>>>\n" alone matches only as the whole reply, because otherwise it must
        // follow a line feed.
        if (reply == "<<<EOF>>>\n" || reply.endsWith("\n<<<EOF>>>\n"))
            return reply;
    }
    return std::nullopt;
}

std::optional<QByteArray> PipeClient::readAll(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    QByteArray reply;
    char chunk[4096];
    while (m_response >= 0) {
        // Unlike readReply, a timeout drops the bytes already read and gives nullopt; only a read
        // of 0, all writers gone, ends with the reply.
        if (!waitForReply(deadline))
            return std::nullopt;
        const ssize_t n = ::read(m_response, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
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
    return client.readAll().value_or(QByteArray());
}

bool PipeClient::stopListener(const QString& folder, const std::function<void()>& hasEnded)
{
    // Opening for writing succeeds only while the listener has "request" open for reading, so this
    // waits for a listener that is waiting for a client.
    const int request = openWriter(pipePath(folder, "request"), Clock::now() + WAIT);
    if (request < 0)
        return false;
    ::unlink(pipePath(folder, "request").constData());
    ::unlink(pipePath(folder, "response").constData());
    ::close(request);
    // Called only after the writer has closed, so the listener has already seen it come and go.
    hasEnded();
    return true;
}
