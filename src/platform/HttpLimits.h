#pragma once

#include <QtGlobal>

#include <chrono>

// Every limit of the HTTP server, in one place. A client that exceeds one gets an error answer
// (or, for time, a closed connection); the server never allocates past them.
namespace HttpLimits {

// Connections waiting to be accepted.
inline constexpr int LISTEN_BACKLOG = 128;
// Connections served at once; one more is closed as soon as it is accepted.
inline constexpr int CONNECTIONS_LIMIT = 128;
// Request line and header lines together, up to and with the empty line: 431 beyond it.
inline constexpr qsizetype HEADER_SECTION_MAX = 64 * 1024;
// The largest request body held in memory: 413 beyond it. Big enough for a camera RAW file.
inline constexpr qsizetype BODY_MAX = qsizetype(1) << 30;
// Header section of one part of a multipart body.
inline constexpr qsizetype PART_HEADER_SECTION_MAX = 16 * 1024;
// A connection on which nothing arrives (or nothing can be sent) for this long is closed.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{30};
// Back-off after accept failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{20};
// Bytes asked of the socket per read while the header section is incomplete.
inline constexpr qsizetype READ_CHUNK = 64 * 1024;

} // namespace HttpLimits
