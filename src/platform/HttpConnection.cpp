#include "HttpConnection.h"

#include "HttpLimits.h"
#include "HttpRouter.h"
#include "RequestParser.h"

#include <cerrno>
#include <exception>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// Growth step of a body buffer: memory follows the bytes that really arrive, not the size a
// client announces.
constexpr qsizetype BODY_GROWTH_MIN = 1024 * 1024;

} // namespace

HttpConnection::HttpConnection(int fd, const HttpRouter& router, const QByteArray& serverHeader)
    : m_fd(fd), m_router(router), m_serverHeader(serverHeader)
{
}

void HttpConnection::serve()
{
    QByteArray buffer;
    for (;;) {
        RequestParser::Result head = RequestParser::parse(buffer);
        while (head.status == RequestParser::Status::Incomplete) {
            if (!receiveMore(buffer))
                return;
            head = RequestParser::parse(buffer);
        }
        switch (head.status) {
        case RequestParser::Status::Ok:
        case RequestParser::Status::Incomplete:
            break;
        case RequestParser::Status::BadRequest:
            return;
        case RequestParser::Status::HeadTooLarge:
            sendError("HTTP/1.1 431 Request Header Fields Too Large");
            return;
        case RequestParser::Status::BodyTooLarge:
            sendError("HTTP/1.1 413 Payload Too Large");
            return;
        }

        const qsizetype total = head.headSize + head.contentLength;
        if (!receiveUntil(buffer, total))
            return;
        // Hand the body over without copying it: cut the head off in place and keep any bytes
        // of a pipelined next request apart.
        QByteArray next = buffer.sliced(total);
        buffer.truncate(total);
        buffer.remove(0, head.headSize);
        HttpRequest request = std::move(head.request);
        request.body = std::exchange(buffer, std::move(next));
        if (!answer(request))
            return;
    }
}

bool HttpConnection::answer(const HttpRequest& request)
{
    const HttpHandler* handler = m_router.find(request.method, request.path);
    if (!handler) {
        sendAll("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
        return false;
    }
    HttpResponse response;
    try {
        response = (*handler)(request);
    } catch (const std::exception&) {
        sendError("HTTP/1.1 500 Internal Server Error");
        return false;
    }
    const bool keepAlive = request.header(QStringLiteral("connection")) == QLatin1String("keep-alive");
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(response.body.size())
                            + "\r\nContent-Type: " + response.contentType + "\r\nServer: " + m_serverHeader
                            + (keepAlive ? "\r\nConnection: keep-alive" : "\r\nConnection: close") + "\r\n\r\n";
    return sendAll(head, response.body) && keepAlive;
}

void HttpConnection::sendError(QByteArrayView statusLine)
{
    sendAll(statusLine.toByteArray() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

bool HttpConnection::receiveMore(QByteArray& buffer)
{
    const qsizetype filled = buffer.size();
    buffer.resize(filled + HttpLimits::READ_CHUNK);
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data() + filled, static_cast<size_t>(HttpLimits::READ_CHUNK), 0);
        if (n < 0 && errno == EINTR)
            continue;
        buffer.resize(filled + std::max<ssize_t>(n, 0));
        return n > 0;
    }
}

bool HttpConnection::receiveUntil(QByteArray& buffer, qsizetype size)
{
    while (buffer.size() < size) {
        const qsizetype filled = buffer.size();
        if (buffer.capacity() < size)
            buffer.reserve(std::min(size, std::max(filled * 2, BODY_GROWTH_MIN)));
        const qsizetype room = std::min(buffer.capacity(), size) - filled;
        buffer.resize(filled + room);
        ssize_t n = 0;
        do {
            n = ::recv(m_fd, buffer.data() + filled, static_cast<size_t>(room), 0);
        } while (n < 0 && errno == EINTR);
        buffer.resize(filled + std::max<ssize_t>(n, 0));
        if (n <= 0)
            return false;
    }
    return true;
}

bool HttpConnection::sendAll(QByteArrayView head, QByteArrayView body)
{
    iovec parts[2] = {{const_cast<char*>(head.data()), static_cast<size_t>(head.size())},
                      {const_cast<char*>(body.data()), static_cast<size_t>(body.size())}};
    iovec* next = parts;
    int count = body.isEmpty() ? 1 : 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL: a client that has gone makes this fail, never ends the program.
        const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t sent = static_cast<size_t>(n);
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return true;
}
