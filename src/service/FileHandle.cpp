#include "FileHandle.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <functional>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 (no limit) without one, never below 0.
int pollTimeout(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// How often a wait asks its caller whether to give up.
constexpr int GIVE_UP_CHECK_MS = 100;

// Waits until `fd` is ready for `events`; false once the deadline has passed or `giveUp`, when
// given, answers true.
bool waitFor(int fd, short events, const std::optional<Clock::time_point>& deadline,
             const std::function<bool()>& giveUp = {})
{
    for (;;) {
        if (giveUp && giveUp())
            return false;
        int timeout = pollTimeout(deadline);
        if (giveUp && (timeout < 0 || timeout > GIVE_UP_CHECK_MS))
            timeout = GIVE_UP_CHECK_MS;
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int n = ::poll(&entry, 1, timeout);
        if (n > 0)
            return true; // ready, at its end or failed: the next read or write tells which
        if (n == 0 && deadline && Clock::now() >= *deadline)
            return false;
        if (n < 0 && errno != EINTR)
            return true;
    }
}

// False at the end of input and on an error.
bool readByte(int fd, char* byte)
{
    for (;;) {
        const ssize_t n = ::read(fd, byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            // A descriptor in non-blocking mode is waited for.
            if (errno == EAGAIN && !waitFor(fd, POLLIN, std::nullopt))
                return false;
            continue;
        }
        return false;
    }
}

bool writeAll(int fd, const QByteArray& bytes, const std::optional<std::chrono::milliseconds>& stallLimit,
              const std::function<bool()>& giveUp)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    std::optional<Clock::time_point> deadline;
    if (stallLimit)
        deadline = Clock::now() + *stallLimit;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
            if (stallLimit)
                deadline = Clock::now() + *stallLimit;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline, giveUp))
            continue;
        return false;
    }
    return true;
}

} // namespace

namespace FileHandle {

std::optional<QString> readLine(int fd)
{
    QByteArray buffer;
    char byte = 0;
    bool readAnything = false;
    while (readByte(fd, &byte)) {
        readAnything = true;
        if (byte == '\n')
            break;
        buffer.append(byte);
    }
    // The end of input also ends a line.
    if (!readAnything)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(buffer);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool writeLine(int fd, const QString& text, std::optional<std::chrono::milliseconds> stallLimit,
               const std::function<bool()>& giveUp)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return true;
    bytes.append('\n');
    if (!writeAll(fd, bytes, stallLimit, giveUp))
        return false;
    ::fsync(fd);
    return true;
}

} // namespace FileHandle
