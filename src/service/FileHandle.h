#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Line I/O on file descriptors. A line is UTF-8 text ended by one 0x0A byte.
namespace FileHandle {

// Reads one byte at a time up to a 0x0A (not kept) or the end of input, so nothing past the
// line is taken from the descriptor. Absent at the end of input with nothing read, and for a
// line that is not valid UTF-8 (whose bytes are consumed all the same). Blocks until the line
// or the end of input arrives.
std::optional<QString> readLine(int fd);

// Writes the text as UTF-8 followed by 0x0A, then asks for a flush whose outcome is ignored (a
// pipe or FIFO has nothing to flush). Text that cannot be encoded (a lone surrogate) writes
// nothing. False when a write fails, or when, with a stall limit, the descriptor takes no byte
// for that long; a descriptor in non-blocking mode is waited for with poll. While it waits,
// `giveUp` (when given) is asked every tenth of a second, and an answer of true ends the write
// as a stalled one.
bool writeLine(int fd, const QString& text, std::optional<std::chrono::milliseconds> stallLimit = std::nullopt,
               const std::function<bool()>& giveUp = {});

} // namespace FileHandle
