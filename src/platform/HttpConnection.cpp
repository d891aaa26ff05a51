#include "HttpConnection.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

HttpConnection::HttpConnection(int fd, const HttpRouter& router, const QByteArray& serverHeader, Clock::time_point now)
    : m_fd(fd), m_router(router), m_serverHeader(serverHeader), m_phaseStart(now), m_lastActivity(now)
{
}

HttpConnection::~HttpConnection()
{
    close();
}

void HttpConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

HttpConnection::Clock::time_point HttpConnection::deadline(const HttpDeadlines& deadlines) const
{
    if (m_waitingForReader)
        return Clock::time_point::max();
    const Clock::time_point phase = phaseDeadline(deadlines);
    // A client that has fallen behind, and not caught up since, must take its answers at the
    // minimum rate on average after the grace. Once our side and its side of the connection
    // were full, what we could send since is what it took.
    if (!m_behindSince || deadlines.answerBytesPerSecond <= 0 || unacknowledged() == 0)
        return phase;
    const std::chrono::milliseconds earned((m_sentTotal - m_sentWhenBehind) * 1000 / deadlines.answerBytesPerSecond);
    return std::min(phase, *m_behindSince + std::max(deadlines.answerRateGrace, earned));
}

HttpConnection::Clock::time_point HttpConnection::phaseDeadline(const HttpDeadlines& deadlines) const
{
    switch (m_phase) {
    case Phase::Head:
        return m_phaseStart + (m_headStarted ? deadlines.head : deadlines.idle);
    case Phase::Body: {
        const Clock::time_point stalled = m_phaseStart + deadlines.progress;
        if (deadlines.bodyBytesPerSecond <= 0)
            return stalled;
        // After the grace, the average rate since the body began must keep up.
        const std::chrono::milliseconds earned(m_bodyReceived * 1000 / deadlines.bodyBytesPerSecond);
        return std::min(stalled, m_bodyStart + std::max(deadlines.bodyRateGrace, earned));
    }
    case Phase::Sending:
        return m_phaseStart + deadlines.progress;
    case Phase::Lingering:
        return m_phaseStart + deadlines.lingering;
    }
    return m_phaseStart;
}

bool HttpConnection::isIdle() const
{
    if (m_phase == Phase::Lingering)
        return true;
    // Pipelined requests not yet read, or answers not yet sent, would be lost; so would a request
    // that has arrived in the socket and waits for this connection's turn.
    if (m_phase != Phase::Head || m_headStarted || hasInput() || !m_output.isEmpty())
        return false;
    int waiting = 0;
    return ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

int HttpConnection::unacknowledged() const
{
    int bytes = 0;
    return ::ioctl(m_fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

HttpConnection::Interest HttpConnection::readable(std::span<char> scratch, Clock::time_point now)
{
    if (hasInput())
        return serveInput(now);
    ssize_t n = 0;
    do {
        n = ::recv(m_fd, scratch.data(), scratch.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Interest::Read;
    // The client closed (or the socket broke): nothing more can be asked of this connection.
    if (n <= 0)
        return Interest::Close;
    m_lastActivity = now;
    return serve(QByteArrayView(scratch.data(), n), now);
}

HttpConnection::Interest HttpConnection::writable(Clock::time_point now)
{
    switch (flush(now)) {
    case Flush::Failed:
        return Interest::Close;
    case Flush::Pending:
        return Interest::Write;
    case Flush::Done:
        break;
    }
    if (m_phase == Phase::Sending)
        answerSent(now);
    return serveInput(now);
}

HttpConnection::Interest HttpConnection::resume(Clock::time_point now)
{
    if (!m_waitingForReader)
        return Interest::Read;
    m_waitingForReader = false;
    // The wait was the server's: it counts against neither the body's rate nor its progress.
    m_bodyStart += now - m_waitStart;
    m_phaseStart = now;
    return serveInput(now);
}

HttpConnection::Interest HttpConnection::waitForReader(QByteArrayView rest, Clock::time_point now)
{
    const Interest next = endTurn(rest, now);
    if (next != Interest::Read)
        return next;
    m_waitingForReader = true;
    m_waitStart = now;
    return Interest::Wait;
}

HttpConnection::Interest HttpConnection::serveInput(Clock::time_point now)
{
    // Shared, not copied: what this turn leaves stays in the same buffer.
    m_serving = std::exchange(m_input, QByteArray());
    const qsizetype start = std::exchange(m_inputStart, 0);
    const Interest next = serve(QByteArrayView(m_serving).sliced(start), now);
    m_serving = QByteArray();
    return next;
}

void HttpConnection::keepInput(QByteArrayView rest)
{
    if (rest.isEmpty())
        return;
    const QByteArrayView serving(m_serving);
    if (rest.data() >= serving.data() && rest.data() + rest.size() <= serving.data() + serving.size()) {
        m_input = m_serving;
        m_inputStart = rest.data() - serving.data();
    } else {
        m_input = rest.toByteArray();
        m_inputStart = 0;
    }
}

HttpConnection::Interest HttpConnection::endTurn(QByteArrayView rest, Clock::time_point now)
{
    keepInput(rest);
    switch (flush(now)) {
    case Flush::Failed:
        return Interest::Close;
    case Flush::Pending:
        return Interest::Write;
    case Flush::Done:
        break;
    }
    return Interest::Read;
}

void HttpConnection::answerSent(Clock::time_point now)
{
    m_phaseStart = now;
    if (m_closeAfterSend) {
        // Closing with unread bytes would make the kernel reset the connection, and the client
        // could lose the answer: stop sending and drop what still comes first.
        ::shutdown(m_fd, SHUT_WR);
        m_phase = Phase::Lingering;
    } else {
        m_phase = Phase::Head;
        m_headStarted = false;
    }
}

HttpConnection::Interest HttpConnection::serve(QByteArrayView bytes, Clock::time_point now)
{
    int answered = 0;
    for (;;) {
        switch (m_phase) {
        case Phase::Head: {
            if (bytes.isEmpty() || answered >= HttpLimits::REQUESTS_PER_ROUND)
                return endTurn(bytes, now);
            if (!m_headStarted) {
                m_headStarted = true;
                m_phaseStart = now;
            }
            bytes = bytes.sliced(m_parser.feed(bytes));
            switch (m_parser.status()) {
            case RequestParser::Status::Incomplete:
                return endTurn({}, now);
            case RequestParser::Status::BadRequest:
                if (m_output.isEmpty())
                    return Interest::Close;
                // The answers to the requests before it, batched in this turn, still go out.
                m_closeAfterSend = true;
                m_phase = Phase::Sending;
                break;
            case RequestParser::Status::HeadTooLarge:
                queueError("HTTP/1.1 431 Request Header Fields Too Large");
                break;
            case RequestParser::Status::BodyTooLarge:
                queueError("HTTP/1.1 413 Payload Too Large");
                break;
            case RequestParser::Status::Ok:
                startRequest(now);
                break;
            }
            m_phaseStart = now;
            break;
        }

        case Phase::Body: {
            if (m_reader && m_reader->full())
                return waitForReader(bytes, now);
            const qsizetype taken = std::min(m_bodyLeft, bytes.size());
            if (taken > 0) {
                m_phaseStart = now;
                if (m_reader) {
                    try {
                        m_reader->read(bytes.first(taken));
                    } catch (const std::exception&) {
                        queueError("HTTP/1.1 500 Internal Server Error");
                        break;
                    }
                }
                bytes = bytes.sliced(taken);
                m_bodyLeft -= taken;
                m_bodyReceived += taken;
            }
            if (m_bodyLeft > 0)
                return m_reader && m_reader->full() ? waitForReader({}, now) : endTurn({}, now);
            if (!finishRequest())
                return waitForReader(bytes, now);
            break;
        }

        case Phase::Sending:
            ++answered;
            // The answers to pipelined requests go out together, in one send per turn.
            if (!m_closeAfterSend && !bytes.isEmpty() && answered < HttpLimits::REQUESTS_PER_ROUND) {
                answerSent(now);
                break;
            }
            switch (flush(now)) {
            case Flush::Failed:
                return Interest::Close;
            case Flush::Pending:
                keepInput(bytes);
                return Interest::Write;
            case Flush::Done:
                break;
            }
            answerSent(now);
            break;

        case Phase::Lingering:
            return Interest::Read;
        }
    }
}

void HttpConnection::startRequest(Clock::time_point now)
{
    // The head lives only here: a body that comes slowly holds none of it.
    RequestParser::Result head = m_parser.take();
    HttpRequest request = std::move(head.request);
    request.bodyLength = head.contentLength;
    m_bodyLeft = head.contentLength;
    m_bodyStart = now;
    m_bodyReceived = 0;
    m_keepAlive = request.header(QStringLiteral("connection")) == QLatin1String("keep-alive");
    m_reader.reset();
    m_answer = {};

    const HttpRouter::Handler* handler = m_router.find(request.method, request.path);
    if (!handler) {
        m_output += "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
        m_closeAfterSend = true;
        m_phase = Phase::Sending;
        return;
    }
    // A body without a length (chunked) could be neither stored nor skipped.
    if (request.headers.contains(QStringLiteral("transfer-encoding"))
        && !request.headers.contains(QStringLiteral("content-length"))) {
        queueError("HTTP/1.1 411 Length Required");
        return;
    }
    try {
        if (const auto* plain = std::get_if<HttpHandler>(handler)) {
            // Its body is only read and dropped, so it may be small only.
            if (m_bodyLeft > HttpLimits::UNUSED_BODY_MAX) {
                queueError("HTTP/1.1 413 Payload Too Large");
                return;
            }
            m_answer = (*plain)(request);
            m_phase = Phase::Body;
            return;
        }
        HttpHeadAnswer answer = std::get<HttpUploadHandler>(*handler)(request);
        if (auto* reader = std::get_if<std::unique_ptr<HttpBodyReader>>(&answer)) {
            m_reader = std::move(*reader);
            m_reader->setResume(m_resume);
            m_phase = Phase::Body;
            return;
        }
        // Answered before the body: the body is never read, so the connection closes.
        queueAnswer(std::get<HttpResponse>(answer), false);
    } catch (const std::exception&) {
        queueError("HTTP/1.1 500 Internal Server Error");
    }
}

bool HttpConnection::finishRequest()
{
    try {
        const std::optional<HttpResponse> response =
            m_reader ? m_reader->finish() : std::optional<HttpResponse>(std::exchange(m_answer, HttpResponse()));
        if (!response)
            return false;
        queueAnswer(*response, m_keepAlive);
    } catch (const std::exception&) {
        queueError("HTTP/1.1 500 Internal Server Error");
    }
    m_reader.reset();
    return true;
}

void HttpConnection::queueAnswer(const HttpResponse& response, bool keepAlive)
{
    m_output += "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(response.body.size())
               + "\r\nContent-Type: " + response.contentType + "\r\nServer: " + m_serverHeader
               + (keepAlive ? "\r\nConnection: keep-alive" : "\r\nConnection: close") + "\r\n\r\n" + response.body;
    m_closeAfterSend = !keepAlive;
    m_phase = Phase::Sending;
}

void HttpConnection::queueError(QByteArrayView statusLine)
{
    m_output += statusLine.toByteArray() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    m_closeAfterSend = true;
    m_reader.reset();
    m_phase = Phase::Sending;
}

HttpConnection::Flush HttpConnection::flush(Clock::time_point now)
{
    while (m_sent < m_output.size()) {
        // MSG_NOSIGNAL: a client that has gone makes this fail, never ends the program.
        const ssize_t n = ::send(m_fd, m_output.constData() + m_sent, static_cast<size_t>(m_output.size() - m_sent),
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_behindSince) {
                m_behindSince = now;
                m_sentWhenBehind = m_sentTotal;
            }
            return Flush::Pending;
        }
        if (n <= 0)
            return Flush::Failed;
        m_sent += n;
        m_sentTotal += n;
        m_phaseStart = now;
        m_lastActivity = now;
    }
    m_output.clear();
    m_sent = 0;
    if (m_behindSince && unacknowledged() == 0)
        m_behindSince.reset();
    return Flush::Done;
}
