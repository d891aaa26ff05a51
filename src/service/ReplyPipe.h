#pragma once

#include <QString>

#include <chrono>
#include <functional>

// The writing end of a reply pipe whose reader may stop reading or leave. A line that the pipe
// takes no byte of for the stall limit, or whose write fails, drops the reader: nothing more is
// written to it. The descriptor stays its owner's; it is switched to non-blocking writes.
class ReplyPipe {
public:
    static constexpr std::chrono::milliseconds DEFAULT_STALL_LIMIT = std::chrono::seconds(30);

    explicit ReplyPipe(int fd, std::chrono::milliseconds stallLimit = DEFAULT_STALL_LIMIT);

    // Writes the text and one line feed, unless the reader has been dropped. A write that waits
    // for the reader also drops it as soon as `giveUp` answers true.
    void writeLine(const QString& text, const std::function<bool()>& giveUp = {});
    bool readerDropped() const { return m_readerDropped; }

private:
    int m_fd;
    std::chrono::milliseconds m_stallLimit;
    bool m_readerDropped = false;
};
