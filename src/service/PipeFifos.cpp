#include "PipeFifos.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The pipes serve their owner: another local user must not read replies or send requests.
constexpr mode_t PIPE_MODE = 0600;

int openFifo(const QByteArray& path, int mode)
{
    int fd = -1;
    do {
        fd = ::open(path.constData(), mode | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A plain file under the pipe's name would be read again on every exchange.
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool makeFifo(const QByteArray& path)
{
    ::unlink(path.constData()); // left by a run that ended between making and renaming
    return ::mkfifo(path.constData(), PIPE_MODE) == 0;
}

} // namespace

PipeFifos::PipeFifos(QByteArray requestPath, QByteArray responsePath)
    : m_requestPath(std::move(requestPath)), m_responsePath(std::move(responsePath))
{
}

PipeFifos::~PipeFifos()
{
    if (m_request >= 0)
        ::close(m_request);
}

bool PipeFifos::renew()
{
    const QByteArray freshRequest = m_requestPath + ".fresh";
    const QByteArray freshResponse = m_responsePath + ".fresh";
    int request = -1;
    bool renewed = makeFifo(freshRequest) && makeFifo(freshResponse) &&
                   (request = openFifo(freshRequest, O_RDONLY)) >= 0;
    // "request" first: a client opens it first, so one that comes between the two renames
    // joins this exchange as a second reader, never with its request.
    renewed = renewed && ::rename(freshRequest.constData(), m_requestPath.constData()) == 0;
    renewed = renewed && ::rename(freshResponse.constData(), m_responsePath.constData()) == 0;
    if (!renewed) {
        if (request >= 0)
            ::close(request);
        ::unlink(freshRequest.constData());
        ::unlink(freshResponse.constData());
        return false;
    }
    if (m_request >= 0)
        ::close(m_request);
    m_request = request;
    return true;
}

int PipeFifos::takeRequest()
{
    return std::exchange(m_request, -1);
}

PipeFifos::ResponseOpen PipeFifos::openResponse() const
{
    // Without a reader a non-blocking open for writing fails with ENXIO instead of waiting.
    const int fd = openFifo(m_responsePath, O_WRONLY);
    return {.fd = fd, .failed = fd < 0 && errno != ENXIO};
}
