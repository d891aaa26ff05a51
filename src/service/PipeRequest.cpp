#include "PipeRequest.h"

#include <QByteArray>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = PipeRequest::Result::Outcome;

constexpr size_t READ_CHUNK = 64 * 1024;
const QByteArray TERMINATING_LINE = QByteArrayLiteral("<<<EOF>>>");

// Waits until the pipe has bytes or its writer has gone; false once `deadline` has passed.
bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true; // the read tells which
    }
}

// The request so far, taken apart into lines as the bytes come in.
class LineSplitter {
public:
    explicit LineSplitter(const PipeRequest::Limits& limits) : m_limits(limits) {}

    // Absent while the request goes on.
    std::optional<Outcome> add(const char* bytes, size_t size)
    {
        m_pending.append(bytes, static_cast<qsizetype>(size));
        qsizetype start = 0;
        for (qsizetype end; (end = m_pending.indexOf('\n', start)) >= 0; start = end + 1) {
            if (const std::optional<Outcome> outcome = takeLine(m_pending.sliced(start, end - start)))
                return outcome;
        }
        m_pending.remove(0, start);
        if (m_pending.size() > m_limits.lineBytes)
            return Outcome::TooLong;
        return std::nullopt;
    }

    // The writer has gone: a last line without its line feed still counts.
    Outcome end()
    {
        if (!m_pending.isEmpty())
            return takeLine(m_pending).value_or(Outcome::Ended);
        return Outcome::Ended;
    }

    QStringList takeLines() { return std::move(m_lines); }

private:
    std::optional<Outcome> takeLine(const QByteArray& line)
    {
        if (line.size() > m_limits.lineBytes)
            return Outcome::TooLong;
        if (line == TERMINATING_LINE)
            return Outcome::Complete;
        m_total += line.size() + m_limits.bytesPerLine;
        if (m_total > m_limits.totalBytes)
            return Outcome::TooLong;
        // A NUL byte would cut the argument short on its way to the program.
        if (line.contains('\0'))
            return Outcome::Invalid;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder.decode(line);
        if (decoder.hasError())
            return Outcome::Invalid;
        m_lines.append(std::move(text));
        return std::nullopt;
    }

    PipeRequest::Limits m_limits;
    QByteArray m_pending;
    qsizetype m_total = 0;
    QStringList m_lines;
};

} // namespace

namespace PipeRequest {

Result read(int fd, Clock::time_point deadline, const Limits& limits)
{
    LineSplitter splitter(limits);
    char buffer[READ_CHUNK];
    for (;;) {
        if (!waitReadable(fd, deadline))
            return {.outcome = Outcome::Late, .lines = {}};
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        std::optional<Outcome> outcome;
        if (n <= 0)
            outcome = splitter.end();
        else
            outcome = splitter.add(buffer, static_cast<size_t>(n));
        if (outcome)
            return {.outcome = *outcome, .lines = *outcome == Outcome::Complete ? splitter.takeLines() : QStringList()};
    }
}

} // namespace PipeRequest
