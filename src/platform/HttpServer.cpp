/*
 * Opens a dual-stack listening socket and sizes the connection limit from the process's descriptor
 * limit. It then runs an HttpEventLoop over that socket and the router on a thread of its own.
 * start sets up the socket, the loop and the thread in that order, undoing each step on failure.
 * The destructor stops the loop and joins the thread before freeing the loop and closing the
 * socket, which the loop uses but does not own. m_lock guards the listening descriptor, shared
 * between port() and the serving thread.
 */
#include "HttpServer.h"

#include "FileSystem.h"
#include "HttpEventLoop.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString errnoText(const char* step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), FileSystem::reasonFor(errno));
}

// Raises the soft descriptor limit to the hard one; the soft limit then.
rlim_t raiseDescriptorLimit()
{
    rlimit limit{};
    // With the limit unreadable, RLIM_INFINITY makes connectionsWithin keep the wanted count.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return RLIM_INFINITY;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // When raising fails, the old soft limit is reported, since it is still in force.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return limit.rlim_cur;
}

// Connections that leave the reserve of descriptors to the rest of the app, whatever they hold.
int connectionsWithin(rlim_t descriptors, int wanted)
{
    if (descriptors == RLIM_INFINITY)
        return wanted;
    const rlim_t reserve = HttpLimits::DESCRIPTOR_RESERVE;
    // With a soft limit of 1024, room is (1024 - 256) / 2 = 384, so 384 connections instead of
    // 4096. At 256 or below, room is 0 and the max raises it to 1.
    const rlim_t room = descriptors > reserve ? (descriptors - reserve) / HttpLimits::DESCRIPTORS_PER_CONNECTION : 0;
    return static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(room, 1), static_cast<rlim_t>(wanted)));
}

} // namespace

HttpServer::HttpServer(const QByteArray& serverHeader, const HttpDeadlines& deadlines, const HttpServerLimits& limits)
    : m_serverHeader(serverHeader), m_deadlines(deadlines), m_limits(limits)
{
}

HttpServer::~HttpServer()
{
    if (m_loop)
        m_loop->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_loop.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

void HttpServer::route(const QString& method, const QString& path, HttpHandler handler)
{
    m_router.add(method, path, std::move(handler));
}

void HttpServer::routeUpload(const QString& method, const QString& path, HttpUploadHandler handler)
{
    m_router.add(method, path, std::move(handler));
}

HttpServer::StartOutcome HttpServer::start(quint16 port, const ThreadStarter& startThread)
{
    HttpServerLimits limits = m_limits;
    limits.connections = connectionsWithin(raiseDescriptorLimit(), m_limits.connections);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {.started = false, .failure = errnoText("socket")};
    const int off = 0;
    const int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    QString failure;
    // With V6ONLY off, IPv4 clients reach the IPv6 socket as mapped addresses. SO_REUSEADDR lets a
    // restart bind a port whose old connections linger.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        failure = errnoText("IPV6_V6ONLY");
    else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        failure = errnoText("SO_REUSEADDR");
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        failure = errnoText("bind");
    else if (::listen(fd, HttpLimits::LISTEN_BACKLOG) != 0)
        failure = errnoText("listen");
    if (!failure.isEmpty()) {
        ::close(fd);
        return {.started = false, .failure = failure};
    }
    auto loop = std::make_unique<HttpEventLoop>(fd, m_router, m_serverHeader, m_deadlines, limits);
    if (!loop->isReady()) {
        failure = errnoText("epoll");
        loop.reset();
        ::close(fd);
        return {.started = false, .failure = failure};
    }
    // Set before the thread starts, so serve() finds the loop in place.
    m_listenFd = fd;
    m_loop = std::move(loop);
    try {
        m_thread = startThread ? startThread([this] { serve(); }) : std::thread(&HttpServer::serve, this);
    } catch (const std::system_error& error) {
        // The thread never ran, so the loop and the socket are released here as if start had not
        // begun.
        m_loop.reset();
        m_listenFd = -1;
        ::close(fd);
        return {.started = false, .failure = QStringLiteral("thread: ") + QString::fromLocal8Bit(error.what())};
    }
    return {.started = true, .failure = {}};
}

void HttpServer::serve()
{
    if (m_loop->run())
        return;
    // Accepting failed for good: the server stops for the rest of the run.
    std::lock_guard lock(m_lock);
    ::close(m_listenFd);
    m_listenFd = -1;
}

std::optional<quint16> HttpServer::port() const
{
    std::lock_guard lock(m_lock);
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    // For a bind to port 0, getsockname gives the port the system chose.
    if (m_listenFd < 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return ntohs(address.sin6_port);
}

void HttpServer::publish(const QString& domain, const QString& type, const QString& name,
                         ServicePublisher::Delegate delegate)
{
    // Once the server has stopped, port() is empty and nothing is advertised.
    const std::optional<quint16> bound = port();
    if (!bound)
        return;
    m_netService = std::make_unique<ServicePublisher>(domain, type, name, *bound);
    m_netService->setDelegate(std::move(delegate));
    m_netService->publish();
}
