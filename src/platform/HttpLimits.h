#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstdint>

// Every limit of the HTTP server, in one place. A client that exceeds one gets an error answer
// (or, for time, a closed connection); the server never allocates past them.
namespace HttpLimits {

// Connections waiting to be accepted.
inline constexpr int LISTEN_BACKLOG = 128;
// Connections served at once, at most; fewer when the descriptor limit leaves room for fewer
// (below). At the limit, or when descriptors run out, accepting pauses until a client waits;
// then the connection idle longest is closed to make room for it, and with none idle accepting
// pauses for a moment. Tests lower it through HttpServerLimits.
inline constexpr int CONNECTIONS_LIMIT = 4096;
// Descriptors kept from connections for everything else the app opens: the solver's programs,
// their pipes and files, threads' wake-up descriptors, index downloads, the named pipes, DNS-SD,
// libraries. An idle app holds about a dozen, one that solves about twenty: the rest is margin.
inline constexpr int DESCRIPTOR_RESERVE = 256;
// Descriptors one connection may hold: its socket, and an upload's file.
inline constexpr int DESCRIPTORS_PER_CONNECTION = 2;
// Request line and header lines together, up to and with the empty line: 431 beyond it.
inline constexpr qsizetype HEADER_SECTION_MAX = 64 * 1024;
// Header lines of one request head: 431 beyond them. A head within the byte limit could
// otherwise hold thousands of tiny headers, each a map entry many times its size.
inline constexpr int HEADER_LINES_MAX = 100;
// The largest request body: 413 beyond it. Big enough for a camera RAW file. Upload bodies go
// to a file as they arrive; other bodies are read and dropped.
inline constexpr qsizetype BODY_MAX = qsizetype(1) << 30;
// The largest body of a request whose route uses none (a GET): 413 beyond it, at the head.
inline constexpr qsizetype UNUSED_BODY_MAX = 64 * 1024;
// Header section of one part of a multipart body.
inline constexpr qsizetype PART_HEADER_SECTION_MAX = 16 * 1024;
// A multipart boundary, after RFC 2046: a longer one makes the body invalid.
inline constexpr qsizetype BOUNDARY_MAX = 70;
// Free space an upload's reservation leaves untouched on the upload folder's file system, for
// the solver's own work files and everything else that writes there.
inline constexpr qint64 UPLOAD_DISK_MARGIN = qint64(64) << 20;
// Disk an upload holds beyond what it has written: its reservation grows by this window as its
// body arrives, so a client that announces a large body and trickles it keeps no one else out.
inline constexpr qint64 UPLOAD_RESERVATION_WINDOW = qint64(4) << 20;
// Bytes of one upload waiting for the disk: while its queue holds them, its socket is not read.
inline constexpr qint64 UPLOAD_QUEUE_MAX = qint64(1) << 20;
// Threads that write upload bodies to their files, off the event loop.
inline constexpr int UPLOAD_WRITERS = 4;
// Back-off after accept failed for want of descriptors or memory with no idle connection to close.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{20};
// Bytes asked of the socket per read; a connection reads once per round of the event loop.
inline constexpr qsizetype READ_CHUNK = 64 * 1024;
// Requests one connection has answered per round of the event loop; what it sent beyond them
// waits for its next turn, so a pipelining client cannot hold the loop.
inline constexpr int REQUESTS_PER_ROUND = 4;
// Closed connections after which freed memory is handed back to the system.
inline constexpr int CLOSES_BEFORE_TRIM = 64;

} // namespace HttpLimits

// How long a client may take, after nginx's client_header_timeout, client_body_timeout,
// keepalive_timeout and lingering_time. A connection past its deadline is closed without an
// answer. Tests shorten them.
struct HttpDeadlines {
    // The whole request head, from its first byte.
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    // Between two reads of a body, and between two writes of an answer.
    std::chrono::milliseconds progress{std::chrono::seconds(30)};
    // Waiting for the first byte of a request, on a new or a kept-alive connection.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
    // Reading and dropping what a client still sends after its last answer, before closing.
    std::chrono::milliseconds lingering{std::chrono::seconds(5)};
    // After this long, a body must have come at `bodyBytesPerSecond` on average since its start
    // (after Apache's mod_reqtimeout MinRate), so a trickle cannot hold a connection or the disk
    // reserved for its upload. A rate of 0 sets no minimum.
    std::chrono::milliseconds bodyRateGrace{std::chrono::seconds(30)};
    std::int64_t bodyBytesPerSecond = 500;
    // The same for answers: once a client has left answers in its socket, after this long it must
    // have taken them at `answerBytesPerSecond` on average. A rate of 0 sets no minimum.
    std::chrono::milliseconds answerRateGrace{std::chrono::seconds(30)};
    std::int64_t answerBytesPerSecond = 500;
};

// Limits of one server; tests lower them.
struct HttpServerLimits {
    int connections = HttpLimits::CONNECTIONS_LIMIT;
};
