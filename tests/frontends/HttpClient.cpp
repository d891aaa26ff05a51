/*
 * Talks to a loopback server in two ways: hand-made bytes over blocking sockets, and curl run as a
 * child process. A raw exchange goes connectLoopback, then a send, then readToClose, which both
 * collects the answer and closes the descriptor, so a caller owns a socket only between the
 * connect and that read. bodyOf then cuts the head off such a raw answer.
 */
#include "HttpClient.h"

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HttpClient {

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When socket() itself fails, fd is already -1 and is returned as it is; only a failed connect
    // needs the close.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a signal
        // that would end the test process; a short send moves the view on by n and loops.
        const ssize_t n = ::send(fd, bytes.data(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes = bytes.sliced(n);
    }
    return true;
}

QByteArray readToClose(int fd, std::chrono::milliseconds timeout)
{
    QByteArray answer;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    char chunk[65536];
    // The timeout starts again with each poll, so it bounds the silence between chunks, not the
    // whole read; recv giving 0 (the server closed) or an error also ends it.
    while (::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        answer.append(chunk, n);
    }
    ::close(fd);
    return answer;
}

QByteArray exchange(quint16 port, const QByteArray& request, std::chrono::milliseconds timeout)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    // A single send: anything short of the whole request gives an empty answer.
    if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) != request.size()) {
        ::close(fd);
        return {};
    }
    return readToClose(fd, timeout);
}

CurlResult curl(const QStringList& arguments)
{
    QProcess process;
    // curl gives up after 30 s on its own, within the 40 s this process waits for it.
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("30")} + arguments);
    process.waitForFinished(40000);
    return {.exitCode = process.exitCode(), .output = process.readAllStandardOutput()};
}

QString url(quint16 port, const QString& path)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

QByteArray bodyOf(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // end + 4 steps over the empty line itself; an answer without one has no body and gives an
    // empty array.
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace HttpClient
