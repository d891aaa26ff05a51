#pragma once

#include <QStringList>

#include <chrono>

// Reads one named-pipe request: lines of UTF-8 up to the line "<<<EOF>>>". The descriptor must
// be in non-blocking mode; it is read in chunks, so bytes past the terminating line are taken
// too (the listener drops them). Blocks until the request is in, cut off or `deadline` passes,
// which holds however fast bytes keep coming.
namespace PipeRequest {

struct Limits {
    qsizetype lineBytes;    // one line, its line feed not counted
    qsizetype totalBytes;   // the lines before the terminating line together, each with `bytesPerLine`
    qsizetype bytesPerLine; // what a line costs beyond its own bytes
};

struct Result {
    enum class Outcome {
        Complete, // `lines` hold the request, the terminating line not included
        Ended,    // the writer closed its end before the terminating line
        Invalid,  // a line is not UTF-8 or holds a NUL byte
        TooLong,  // a line or the whole request is over its limit
        Late,     // the deadline passed first
    };
    Outcome outcome = Outcome::Ended;
    QStringList lines;
};

Result read(int fd, std::chrono::steady_clock::time_point deadline, const Limits& limits);

} // namespace PipeRequest
