#include "HttpServer.h"

#include "HttpConnection.h"
#include "HttpLimits.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

QString errnoText(const char* step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

enum class AcceptFailure { Retry, BackOff, Fatal };

// accept(2) also passes on errors of connections that died before they were taken, and
// reports running out of descriptors or memory; neither says the listening socket is broken.
AcceptFailure classifyAcceptError(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::BackOff;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
        return AcceptFailure::Fatal;
    default:
        return AcceptFailure::Retry;
    }
}

void setTimeouts(int fd)
{
    const timeval timeout{.tv_sec = HttpLimits::IDLE_TIMEOUT.count(), .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

} // namespace

HttpServer::HttpServer(const QByteArray& serverHeader) : m_serverHeader(serverHeader) {}

HttpServer::~HttpServer()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        // Wakes the blocked accept(); the descriptor is closed only once that thread is gone.
        if (m_listenFd >= 0)
            ::shutdown(m_listenFd, SHUT_RDWR);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    stopConnections();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void HttpServer::route(const QString& method, const QString& path, HttpHandler handler)
{
    m_router.add(method, path, std::move(handler));
}

std::optional<QString> HttpServer::start(quint16 port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errnoText("socket");
    const int off = 0;
    const int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    std::optional<QString> error;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        error = errnoText("IPV6_V6ONLY");
    else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        error = errnoText("SO_REUSEADDR");
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        error = errnoText("bind");
    else if (::listen(fd, HttpLimits::LISTEN_BACKLOG) != 0)
        error = errnoText("listen");
    if (error) {
        ::close(fd);
        return error;
    }
    m_listenFd = fd;
    m_acceptThread = std::thread(&HttpServer::acceptLoop, this);
    return std::nullopt;
}

std::optional<quint16> HttpServer::port() const
{
    std::lock_guard lock(m_lock);
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin6_port);
}

void HttpServer::publish(const QString& domain, const QString& type, const QString& name,
                         ServicePublisher::Delegate delegate)
{
    const std::optional<quint16> bound = port();
    if (!bound)
        return;
    m_netService = std::make_unique<ServicePublisher>(domain, type, name, *bound);
    m_netService->setDelegate(std::move(delegate));
    m_netService->publish();
}

void HttpServer::acceptLoop()
{
    const int listenFd = m_listenFd;
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            {
                std::lock_guard lock(m_lock);
                if (m_stopping)
                    return;
            }
            const AcceptFailure failure = classifyAcceptError(error);
            if (failure == AcceptFailure::Retry)
                continue;
            if (failure == AcceptFailure::BackOff) {
                std::this_thread::sleep_for(HttpLimits::ACCEPT_BACKOFF);
                continue;
            }
            break;
        }
        std::lock_guard lock(m_lock);
        reapFinishedLocked();
        if (m_stopping || static_cast<int>(m_workers.size()) >= HttpLimits::CONNECTIONS_LIMIT) {
            ::close(fd);
            continue;
        }
        setTimeouts(fd);
        Worker& worker = m_workers.emplace_back();
        worker.fd = fd;
        try {
            worker.thread = std::thread(&HttpServer::serveConnection, this, fd);
        } catch (const std::system_error&) {
            ::close(fd);
            m_workers.pop_back();
        }
    }
    // The listening socket is broken: the server stops for the rest of the run.
    {
        std::lock_guard lock(m_lock);
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    stopConnections();
}

void HttpServer::serveConnection(int fd)
{
    HttpConnection(fd, m_router, m_serverHeader).serve();
    // Tell the client at once; the descriptor itself is closed when the thread is reaped, so
    // its number cannot be reused while the server may still shut it down.
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_lock);
    for (Worker& worker : m_workers) {
        if (worker.fd == fd)
            worker.finished = true;
    }
}

void HttpServer::reapFinishedLocked()
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->finished) {
            it->thread.join();
            ::close(it->fd);
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void HttpServer::stopConnections()
{
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_lock);
        for (Worker& worker : m_workers)
            ::shutdown(worker.fd, SHUT_RDWR);
        workers.splice(workers.end(), m_workers);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
        ::close(worker.fd);
    }
}
