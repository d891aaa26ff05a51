/*
 * Finds the server's own sockets of a loopback connection from inside the test process, by listing
 * this process's descriptors in /proc/self/fd and comparing each one's local and peer ports. From
 * those it reads the kernel's queues: bytes sent but unacknowledged or received but unread, and
 * connections not yet accepted.
 */
#include "ServerSockets.h"

#include "TestEnvironment.h"

#include <QDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <optional>
#include <vector>

namespace ServerSockets {

namespace {

std::optional<quint16> portOf(const sockaddr_storage& address)
{
    // Both families are handled, so sockets on IPv6 give their port too; any other family gives
    // nullopt and matches nothing.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::nullopt;
}

// The port of one end of the socket `fd`: ::getsockname gives its own, ::getpeername its peer's.
std::optional<quint16> portOf(int fd, int (*end)(int, sockaddr*, socklen_t*))
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (end(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return portOf(address);
}

std::optional<quint16> localPort(int fd)
{
    return portOf(fd, ::getsockname);
}

std::optional<quint16> peerPort(int fd)
{
    return portOf(fd, ::getpeername);
}

std::vector<int> openDescriptors()
{
    std::vector<int> descriptors;
    // QDir::System lists the entries whose links lead to sockets, which QDir::Files alone leaves
    // out.
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        descriptors.push_back(name.toInt());
    return descriptors;
}

} // namespace

int serverEndOf(int clientFd)
{
    const std::optional<quint16> client = localPort(clientFd);
    const std::optional<quint16> server = peerPort(clientFd);
    if (!client || !server)
        return -1;
    for (const int fd : openDescriptors()) {
        // The ports cross over: for a client on local port 40000 connected to 8080, the server's
        // end has local port 8080 and peer port 40000.
        if (fd != clientFd && localPort(fd) == server && peerPort(fd) == client)
            return fd;
    }
    return -1;
}

int listeningSocket(quint16 port)
{
    for (const int fd : openDescriptors()) {
        int listening = 0;
        socklen_t length = sizeof listening;
        // SO_ACCEPTCONN tells the listening socket apart from the accepted connections, which
        // share its local port.
        if (localPort(fd) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0
            && listening)
            return fd;
    }
    return -1;
}

int acceptQueueLength(int listenFd)
{
    // For a listening socket the kernel reports its accept queue in tcpi_unacked.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return static_cast<int>(info.tcpi_unacked);
}

bool waitUntilServerHasRead(int clientFd, std::chrono::milliseconds ceiling)
{
    return TestEnvironment::processEventsUntil([clientFd] {
        // Bytes the server's kernel has not acknowledged yet may still be on their way.
        int unacknowledged = -1;
        int unread = -1;
        const int server = serverEndOf(clientFd);
        // SIOCOUTQ on the client gives bytes the server's kernel has not acknowledged, FIONREAD on
        // the server end bytes it has received but not read; both 0 means all were read. No server
        // end yet, before accept, keeps the wait going.
        return ::ioctl(clientFd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 && server >= 0
               && ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
    }, ceiling);
}

} // namespace ServerSockets
