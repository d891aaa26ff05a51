#pragma once

#include "HttpConnection.h"
#include "HttpLimits.h"

#include <QByteArray>

#include <sys/epoll.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class HttpRouter;

// Accepts on a listening socket and serves every connection on the thread that calls run(),
// with one epoll set: an idle or slow client costs a descriptor and a few KiB, never a thread.
// Connections past their deadline are closed by a scan a few times per shortest deadline. When
// the connection limit is reached or descriptors run out, accepting waits for a client; for one
// that waits, the connection idle longest is closed to make room (never one whose request has
// arrived unread); with none idle, accepting pauses for a moment and new clients wait in the
// backlog. A connection's turn is bounded (one read, a few requests); connections with input
// left take their turns in order, a few dozen between two looks at the sockets, so no client,
// however much it pipelines, delays another by more than that. A connection whose body reader
// waits for the disk asks epoll for nothing until the reader resumes it.
class HttpEventLoop {
public:
    // The listening socket stays owned by the caller and must be non-blocking.
    HttpEventLoop(int listenFd, const HttpRouter& router, const QByteArray& serverHeader, const HttpDeadlines& deadlines,
                  const HttpServerLimits& limits);
    ~HttpEventLoop();
    HttpEventLoop(const HttpEventLoop&) = delete;
    HttpEventLoop& operator=(const HttpEventLoop&) = delete;

    // False when the epoll set or the wake-up descriptor could not be made.
    bool isReady() const { return m_epollFd >= 0 && m_wakeFd >= 0 && m_resumeFd >= 0; }
    // Serves until stop(), or until accepting fails in a way no retry mends (the result is then
    // false). Every connection is closed before it returns.
    bool run();
    // Ends run() from any thread.
    void stop();

private:
    using Clock = HttpConnection::Clock;
    using Interest = HttpConnection::Interest;
    class Resumes;

    struct Entry {
        std::unique_ptr<HttpConnection> connection;
        Interest registered = Interest::Read;
        // The events asked of epoll: none while it has input left, since it is then served from
        // m_ready whatever its socket does.
        uint32_t events = EPOLLIN;
        // In m_ready: it has input left for its next turn.
        bool ready = false;
        // Waits for its body reader, asking epoll for nothing.
        bool parked = false;
    };

    // False when accepting failed for good.
    bool acceptAll(Clock::time_point now);
    bool connectionWaiting() const;
    void pauseAccepting(Clock::time_point now);
    void resumeAccepting(Clock::time_point now);
    // Gives the connections with input left their next turn, in order, a bounded number at a time.
    void serveReady(Clock::time_point now);
    void giveBackMemory();
    bool closeIdlest();
    void closeExpired(Clock::time_point now);
    void dispatch(HttpConnection* connection, uint32_t events, Clock::time_point now);
    // Watches the connection for what it waits for next.
    void follow(HttpConnection* connection, Entry& entry, Interest next);
    void park(HttpConnection* connection, Entry& entry);
    // Goes on with the parked connections whose readers have called for it.
    void resumeParked(Clock::time_point now);
    void close(HttpConnection* connection);
    void closeAll();

    const int m_listenFd;
    const HttpRouter& m_router;
    const QByteArray& m_serverHeader;
    const HttpDeadlines m_deadlines;
    const HttpServerLimits m_limits;
    const std::chrono::milliseconds m_scanInterval;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    // Shared with the body readers, which may outlive the loop.
    std::shared_ptr<Resumes> m_resumes;
    int m_resumeFd = -1;
    std::unordered_map<HttpConnection*, Entry> m_connections;
    // Closed during one round of events; freed after it, so that an event still queued for one
    // of them finds it gone from m_connections rather than freed memory.
    std::vector<std::unique_ptr<HttpConnection>> m_closed;
    // Connections with input left, in the order of their next turn; they do not wait for their socket.
    std::deque<HttpConnection*> m_ready;
    std::optional<Clock::time_point> m_acceptPausedUntil;
    int m_closesSinceTrim = 0;
    std::vector<char> m_scratch;
};
