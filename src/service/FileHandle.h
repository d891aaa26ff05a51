#pragma once

#include <QString>

#include <optional>

// Line I/O on file descriptors. A line is UTF-8 text ended by one 0x0A byte.
namespace FileHandle {

// Reads one byte at a time up to a 0x0A (not kept) or the end of input, so nothing past the
// line is taken from the descriptor. Absent at the end of input with nothing read, and for a
// line that is not valid UTF-8 (whose bytes are consumed all the same). Blocks until the line
// or the end of input arrives.
std::optional<QString> readLine(int fd);

// Writes the text as UTF-8, then 0x0A as a second write, then asks for a flush whose outcome
// is ignored (a pipe or FIFO has nothing to flush). Text that cannot be encoded (a lone
// surrogate) writes nothing. Failed writes are not reported.
void writeLine(int fd, const QString& text);

} // namespace FileHandle
