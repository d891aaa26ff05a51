#include "HttpEventLoop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <malloc.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EVENTS_PER_WAIT = 256;
// Turns given to connections with input left between two looks at the sockets, so a request that
// has just arrived waits for at most this many turns of pipelining clients.
constexpr int READY_TURNS_PER_WAIT = 64;
// Deadlines are checked this many times per shortest deadline, within these bounds.
constexpr int SCANS_PER_DEADLINE = 10;
constexpr std::chrono::milliseconds SCAN_INTERVAL_MIN{10};
constexpr std::chrono::milliseconds SCAN_INTERVAL_MAX{1000};

enum class AcceptFailure { Drained, Retry, OutOfResources, Fatal };

// accept(2) also passes on errors of connections that died before they were taken, and
// reports running out of descriptors or memory; neither says the listening socket is broken.
AcceptFailure classifyAcceptError(int error)
{
    switch (error) {
    case EAGAIN:
        return AcceptFailure::Drained;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::OutOfResources;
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

uint32_t epollEvents(HttpConnection::Interest interest)
{
    return interest == HttpConnection::Interest::Write ? EPOLLOUT : EPOLLIN;
}

std::chrono::milliseconds scanInterval(const HttpDeadlines& deadlines)
{
    const auto shortest = std::min({deadlines.head, deadlines.progress, deadlines.idle, deadlines.lingering});
    return std::clamp(shortest / SCANS_PER_DEADLINE, SCAN_INTERVAL_MIN, SCAN_INTERVAL_MAX);
}

} // namespace

// The connections whose body readers have asked, from their own threads, to go on. An address
// may name a connection closed since, or one that took its place; resuming one that has nothing
// new to do only parks it again.
class HttpEventLoop::Resumes {
public:
    Resumes() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Resumes()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Resumes(const Resumes&) = delete;
    Resumes& operator=(const Resumes&) = delete;

    int fd() const { return m_fd; }

    void post(HttpConnection* connection)
    {
        {
            std::lock_guard lock(m_lock);
            m_connections.push_back(connection);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }

    std::vector<HttpConnection*> take()
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_fd, &count, sizeof count);
        std::lock_guard lock(m_lock);
        return std::exchange(m_connections, {});
    }

private:
    const int m_fd;
    std::mutex m_lock;
    std::vector<HttpConnection*> m_connections;
};

HttpEventLoop::HttpEventLoop(int listenFd, const HttpRouter& router, const QByteArray& serverHeader,
                             const HttpDeadlines& deadlines, const HttpServerLimits& limits)
    : m_listenFd(listenFd), m_router(router), m_serverHeader(serverHeader), m_deadlines(deadlines), m_limits(limits),
      m_scanInterval(scanInterval(deadlines)), m_epollFd(::epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_resumes(std::make_shared<Resumes>()),
      m_resumeFd(m_resumes->fd()), m_scratch(HttpLimits::READ_CHUNK)
{
    if (!isReady())
        return;
    epoll_event listen{.events = EPOLLIN, .data = {.ptr = const_cast<int*>(&m_listenFd)}};
    epoll_event wake{.events = EPOLLIN, .data = {.ptr = &m_wakeFd}};
    epoll_event resume{.events = EPOLLIN, .data = {.ptr = &m_resumeFd}};
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd, &listen) != 0
        || ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0
        || ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_resumeFd, &resume) != 0) {
        ::close(m_epollFd);
        m_epollFd = -1;
    }
}

HttpEventLoop::~HttpEventLoop()
{
    closeAll();
    if (m_epollFd >= 0)
        ::close(m_epollFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void HttpEventLoop::stop()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

bool HttpEventLoop::run()
{
    std::array<epoll_event, EVENTS_PER_WAIT> events;
    Clock::time_point nextScan = Clock::now() + m_scanInterval;
    for (;;) {
        Clock::time_point wakeAt = m_ready.empty() ? nextScan : Clock::now();
        if (m_acceptPausedUntil)
            wakeAt = std::min(wakeAt, *m_acceptPausedUntil);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
        const int count = ::epoll_wait(m_epollFd, events.data(), EVENTS_PER_WAIT,
                                       static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        if (count < 0 && errno != EINTR) {
            closeAll();
            return false;
        }
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < count; ++i) {
            void* const tag = events[i].data.ptr;
            if (tag == &m_wakeFd) {
                closeAll();
                return true;
            }
            if (tag == &m_resumeFd) {
                resumeParked(now);
                continue;
            }
            if (tag == &m_listenFd) {
                if (!acceptAll(now)) {
                    closeAll();
                    return false;
                }
                continue;
            }
            dispatch(static_cast<HttpConnection*>(tag), events[i].events, now);
        }
        serveReady(now);
        m_closed.clear();
        if (m_acceptPausedUntil && now >= *m_acceptPausedUntil)
            resumeAccepting(now);
        if (now >= nextScan) {
            closeExpired(now);
            m_closed.clear();
            giveBackMemory();
            nextScan = now + m_scanInterval;
        }
    }
}

void HttpEventLoop::dispatch(HttpConnection* connection, uint32_t events, Clock::time_point now)
{
    const auto found = m_connections.find(connection);
    // A parked connection's events are of no use to it until its reader resumes it.
    if (found == m_connections.end() || found->second.parked)
        return;
    Entry& entry = found->second;
    Interest next = entry.registered;
    if (entry.registered == Interest::Write)
        next = connection->writable(now);
    else if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        next = connection->readable(m_scratch, now);
    follow(connection, entry, next);
}

void HttpEventLoop::follow(HttpConnection* connection, Entry& entry, Interest next)
{
    if (next == Interest::Close) {
        close(connection);
        return;
    }
    if (next == Interest::Wait) {
        park(connection, entry);
        return;
    }
    // Input left while waiting to write stays put until the client takes its answers.
    const bool ready = next == Interest::Read && connection->hasInput();
    const uint32_t wanted = ready ? 0 : epollEvents(next);
    entry.parked = false;
    if (wanted != entry.events) {
        epoll_event event{.events = wanted, .data = {.ptr = connection}};
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, connection->fd(), &event) != 0) {
            close(connection);
            return;
        }
        entry.events = wanted;
    }
    entry.registered = next;
    if (ready && !entry.ready) {
        entry.ready = true;
        m_ready.push_back(connection);
    }
}

void HttpEventLoop::park(HttpConnection* connection, Entry& entry)
{
    // Asking for no events would still report a hang-up, again and again, while the connection
    // cannot act on it: one-shot reports it once at most. Taking the descriptor out of the set
    // instead would make epoll allocate again to put it back, and under a memory cgroup an
    // allocation can wait for write-back.
    if (!entry.parked) {
        epoll_event event{.events = EPOLLONESHOT, .data = {.ptr = connection}};
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, connection->fd(), &event) != 0) {
            close(connection);
            return;
        }
        entry.events = EPOLLONESHOT;
    }
    entry.parked = true;
    entry.registered = Interest::Wait;
}

void HttpEventLoop::resumeParked(Clock::time_point now)
{
    for (HttpConnection* connection : m_resumes->take()) {
        const auto found = m_connections.find(connection);
        if (found != m_connections.end() && found->second.parked)
            follow(connection, found->second, connection->resume(now));
    }
}

void HttpEventLoop::serveReady(Clock::time_point now)
{
    for (int turn = 0; turn < READY_TURNS_PER_WAIT && !m_ready.empty(); ++turn) {
        HttpConnection* const connection = m_ready.front();
        m_ready.pop_front();
        // A connection closed since it was queued is gone, or its address now names a new one.
        const auto found = m_connections.find(connection);
        if (found == m_connections.end() || !found->second.ready)
            continue;
        found->second.ready = false;
        dispatch(connection, EPOLLIN, now);
    }
}

bool HttpEventLoop::acceptAll(Clock::time_point now)
{
    for (;;) {
        if (m_connections.size() >= static_cast<size_t>(m_limits.connections)) {
            // Room is made only for a client that is there: an idle connection is not closed
            // for nobody.
            if (!connectionWaiting())
                return true;
            if (!closeIdlest()) {
                pauseAccepting(now);
                return true;
            }
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            switch (classifyAcceptError(errno)) {
            case AcceptFailure::Drained:
                return true;
            case AcceptFailure::Retry:
                continue;
            case AcceptFailure::OutOfResources:
                // accept(2) takes a descriptor before it looks for a client, so it fails
                // also when nobody waits: room is made only for a client that does.
                if (!connectionWaiting())
                    return true;
                if (closeIdlest())
                    continue;
                pauseAccepting(now);
                return true;
            case AcceptFailure::Fatal:
                return false;
            }
        }
        std::unique_ptr<HttpConnection> connection;
        try {
            connection = std::make_unique<HttpConnection>(fd, m_router, m_serverHeader, now);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            pauseAccepting(now);
            return true;
        }
        epoll_event event{.events = EPOLLIN, .data = {.ptr = connection.get()}};
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            // The connection closes its descriptor; the epoll set is out of memory for now.
            pauseAccepting(now);
            return true;
        }
        HttpConnection* const key = connection.get();
        connection->setResume([resumes = m_resumes, key] { resumes->post(key); });
        m_connections.emplace(key, Entry{.connection = std::move(connection), .registered = Interest::Read});
    }
}

bool HttpEventLoop::connectionWaiting() const
{
    pollfd listen{.fd = m_listenFd, .events = POLLIN, .revents = 0};
    return ::poll(&listen, 1, 0) > 0;
}

void HttpEventLoop::pauseAccepting(Clock::time_point now)
{
    if (!m_acceptPausedUntil)
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, m_listenFd, nullptr);
    m_acceptPausedUntil = now + HttpLimits::ACCEPT_BACKOFF;
}

void HttpEventLoop::resumeAccepting(Clock::time_point now)
{
    epoll_event listen{.events = EPOLLIN, .data = {.ptr = const_cast<int*>(&m_listenFd)}};
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd, &listen) != 0 && errno != EEXIST) {
        // Without the listening socket in the set nothing would ever be accepted again.
        m_acceptPausedUntil = now + HttpLimits::ACCEPT_BACKOFF;
        return;
    }
    m_acceptPausedUntil.reset();
}

void HttpEventLoop::giveBackMemory()
{
    // After a crowd has gone, its freed buffers lie scattered through the heap, where free()
    // keeps them: hand the unused pages back to the system.
    if (m_closesSinceTrim < HttpLimits::CLOSES_BEFORE_TRIM)
        return;
    m_closesSinceTrim = 0;
    ::malloc_trim(0);
}

bool HttpEventLoop::closeIdlest()
{
    HttpConnection* idlest = nullptr;
    for (const auto& [connection, entry] : m_connections) {
        // isIdle() asks the socket, so only of a connection that would be the idlest so far.
        if ((!idlest || connection->lastActivity() < idlest->lastActivity()) && connection->isIdle())
            idlest = connection;
    }
    if (idlest)
        close(idlest);
    return idlest != nullptr;
}

void HttpEventLoop::closeExpired(Clock::time_point now)
{
    std::vector<HttpConnection*> expired;
    for (const auto& [connection, entry] : m_connections) {
        if (now >= connection->deadline(m_deadlines))
            expired.push_back(connection);
    }
    for (HttpConnection* connection : expired)
        close(connection);
}

void HttpEventLoop::close(HttpConnection* connection)
{
    const auto found = m_connections.find(connection);
    if (found == m_connections.end())
        return;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, connection->fd(), nullptr);
    // The descriptor goes at once, so accept can reuse it in this same round.
    connection->close();
    m_closed.push_back(std::move(found->second.connection));
    m_connections.erase(found);
    ++m_closesSinceTrim;
}

void HttpEventLoop::closeAll()
{
    m_connections.clear();
    m_closed.clear();
}
