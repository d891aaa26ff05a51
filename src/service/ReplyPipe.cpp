#include "ReplyPipe.h"

#include "FileHandle.h"

#include <fcntl.h>

ReplyPipe::ReplyPipe(int fd, std::chrono::milliseconds stallLimit) : m_fd(fd), m_stallLimit(stallLimit)
{
    // Without non-blocking writes a reader that stops would hold the writer in write() for good.
    const int flags = ::fcntl(fd, F_GETFL);
    m_readerDropped = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0;
}

void ReplyPipe::writeLine(const QString& text, const std::function<bool()>& giveUp)
{
    if (!m_readerDropped)
        m_readerDropped = !FileHandle::writeLine(m_fd, text, m_stallLimit, giveUp);
}
