#include "PipeListener.h"

#include "ClaimGuard.h"
#include "ElapsedTime.h"
#include "LogColours.h"
#include "PipeRequest.h"
#include "ReplyPipe.h"
#include "SolverDelegate.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const QString TERMINATING_LINE = QStringLiteral("<<<EOF>>>");
// One line may be as long as one argument of a program may be; a whole request as long as the
// arguments of a program together may be. Both in bytes.
constexpr PipeRequest::Limits REQUEST_LIMITS{.lineBytes = 64 * 1024, .totalBytes = 2 * 1024 * 1024};
// How often the listener looks again for a reader of the response pipe, or at a reply not yet
// taken: a FIFO gives no event for either.
constexpr std::chrono::milliseconds RECHECK = std::chrono::milliseconds(10);
constexpr size_t DROP_CHUNK = 64 * 1024;
constexpr mode_t PIPE_MODE = 0666;

// Opens a FIFO; without O_NONBLOCK in `mode` it waits for its partner. -1 when it cannot be opened or is no FIFO: a plain
// file under the pipe's name would otherwise be read again on every exchange.
int openPipe(const QByteArray& path, int mode)
{
    int fd = -1;
    do {
        fd = ::open(path.constData(), mode | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Polls without waiting.
short pollNow(int fd, short events)
{
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return ::poll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

bool writerHasGone(int requestFd)
{
    return (pollNow(requestFd, POLLIN) & POLLHUP) != 0;
}

struct ResponseOpen {
    enum class Outcome { Opened, NoReader, Failed };
    Outcome outcome;
    int fd; // when opened, in non-blocking mode
};

// Opens the response FIFO once a client reads it. A client opens "request", then "response";
// one that has written its request and gone (`printf … > request`) is waited for only `grace`,
// any other until `deadline`. Left there, its request would be answered to the next client.
ResponseOpen openResponse(const QByteArray& path, int requestFd, Clock::time_point deadline,
                          std::chrono::milliseconds grace)
{
    for (;;) {
        // Without a reader a non-blocking open for writing fails with ENXIO instead of waiting.
        const int fd = openPipe(path, O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            return {ResponseOpen::Outcome::Opened, fd};
        if (errno != ENXIO)
            return {ResponseOpen::Outcome::Failed, -1};
        const Clock::time_point now = Clock::now();
        if (writerHasGone(requestFd))
            deadline = std::min(deadline, now + grace);
        if (now >= deadline)
            return {ResponseOpen::Outcome::NoReader, -1};
        std::this_thread::sleep_for(RECHECK);
    }
}

// Waits until the pipe has bytes to read or every writer has closed it; false when neither
// came by `deadline`.
bool readable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready != 0;
    }
}

// Reads and drops what the request's opening still sends; true once its writer has closed it,
// false when it still writes at `deadline`.
bool dropUntilWriterCloses(int fd, Clock::time_point deadline)
{
    char buffer[DROP_CHUNK];
    for (;;) {
        if (!readable(fd, deadline))
            return false;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return true; // nothing more can be read from it
    }
}

qsizetype unreadBytes(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// Waits until the reader of the response has taken the whole reply or has gone; false when
// bytes are left unread at `deadline`.
bool replyTaken(int responseFd, Clock::time_point deadline)
{
    for (;;) {
        // POLLERR on a writing end: no reader is left, and the bytes go with the last end.
        if (unreadBytes(responseFd) == 0 || (pollNow(responseFd, POLLOUT) & POLLERR) != 0)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(RECHECK);
    }
}

// Puts a fresh FIFO under the name of the one that `fd` is open on, in one step, so that
// whoever still holds the old one is left alone with it: the next client opens the new one.
// Nothing is made when the name no longer leads to that FIFO (removed or replaced meanwhile).
void replaceFifo(const QByteArray& path, int fd)
{
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(path.constData(), &named) != 0 || held.st_dev != named.st_dev
        || held.st_ino != named.st_ino)
        return;
    const QByteArray fresh = path + ".fresh";
    ::unlink(fresh.constData());
    if (::mkfifo(fresh.constData(), PIPE_MODE) != 0)
        return;
    if (::rename(fresh.constData(), path.constData()) != 0)
        ::unlink(fresh.constData());
}

// Closes the response pipe, then the request pipe, however the exchange ends.
struct ExchangePipes {
    int request = -1;
    int response = -1;
    ~ExchangePipes()
    {
        if (response >= 0)
            ::close(response);
        if (request >= 0)
            ::close(request);
    }
};

} // namespace

PipeListener::PipeListener(SolverDelegate& solver, const QString& folder, PipeDeadlines deadlines)
    : m_solver(solver),
      m_requestPath(QFile::encodeName(folder + QStringLiteral("/request"))),
      m_responsePath(QFile::encodeName(folder + QStringLiteral("/response"))),
      m_deadlines(deadlines)
{
}

void PipeListener::run()
{
    m_solver.append(QStringLiteral("IPC listener started"), GREEN());
    // An existing entry is used as it is; a failure shows when the pipe is opened.
    ::mkfifo(m_requestPath.constData(), PIPE_MODE);
    ::mkfifo(m_responsePath.constData(), PIPE_MODE);
    for (;;) {
        bool served = true;
        try {
            served = exchange();
        } catch (const std::exception&) {
            // The exchange's claim and pipes were given back on the way out (out of memory, say);
            // the next client is served.
        }
        if (!served)
            break;
    }
    m_solver.serviceFailed(QStringLiteral("Failed to create named pipe for interprocess communication"));
}

bool PipeListener::exchange()
{
    ExchangePipes pipes;
    pipes.request = openPipe(m_requestPath, O_RDONLY);
    if (pipes.request < 0)
        return false;
    // The whole request, from this opening to its terminating line, has one deadline.
    const Clock::time_point requestDeadline = Clock::now() + m_deadlines.request;
    const int flags = ::fcntl(pipes.request, F_GETFL);
    if (flags < 0 || ::fcntl(pipes.request, F_SETFL, flags | O_NONBLOCK) != 0)
        return true; // nothing read, no reply: the client tries again
    const ResponseOpen response =
        openResponse(m_responsePath, pipes.request, requestDeadline, m_deadlines.abandonedGrace);
    if (response.outcome == ResponseOpen::Outcome::Failed)
        return false;
    if (response.outcome == ResponseOpen::Outcome::Opened) {
        // Left non-blocking: every write goes through ReplyPipe, which wants it so.
        pipes.response = response.fd;
        ReplyPipe reply(pipes.response, m_deadlines.replyStall);
        serve(pipes.request, reply, requestDeadline);
        endExchange(pipes.request, pipes.response, reply.readerDropped(), requestDeadline);
    } else {
        // Nobody reads a reply: the request is dropped unrun.
        endExchange(pipes.request, pipes.response, false, requestDeadline);
    }
    return true;
}

void PipeListener::serve(int requestFd, ReplyPipe& reply, Clock::time_point requestDeadline)
{
    // A client that sends nothing does not get to hold the solver.
    if (!readable(requestFd, requestDeadline))
        return;
    PipeRequest::Result request;
    {
        ClaimGuard claim(m_solver, QStringLiteral("\nProcessing IPC request"));
        if (!claim.held()) {
            reply.writeLine(QStringLiteral("message: Solver is busy"));
            reply.writeLine(TERMINATING_LINE);
            return;
        }
        request = PipeRequest::read(requestFd, requestDeadline, REQUEST_LIMITS);
        if (request.outcome == PipeRequest::Result::Outcome::Complete && !request.lines.isEmpty()) {
            runRequest(std::move(request.lines), reply, claim);
            return;
        }
    }
    // A request that runs nothing has given the claim back; only an empty one gets a reply.
    if (request.outcome == PipeRequest::Result::Outcome::Complete)
        reply.writeLine(TERMINATING_LINE);
}

void PipeListener::runRequest(QStringList lines, ReplyPipe& reply, ClaimGuard& claim)
{
    const QString program = lines.takeFirst().section(QLatin1Char('/'), -1);
    const auto start = Clock::now();
    const SolverDelegate::ToolOutcome outcome = m_solver.execute(program, lines, &reply);
    // The job's final report ends the claim from here on.
    claim.handOver();
    if (!outcome.succeeded()) {
        m_solver.failed(QStringLiteral("Failed to execute ") + program);
    } else {
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        m_solver.done(QStringLiteral("\nDone in ") + elapsedSecondsText(elapsed.count()) + QStringLiteral(" seconds"));
    }
    reply.writeLine(TERMINATING_LINE);
}

void PipeListener::endExchange(int& requestFd, int& responseFd, bool readerDropped,
                               Clock::time_point requestDeadline) const
{
    const auto closePipe = [](int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };
    if (responseFd >= 0 && (readerDropped || !replyTaken(responseFd, Clock::now() + m_deadlines.replyStall)))
        replaceFifo(m_responsePath, responseFd);
    // A client that has closed the request pipe sees its reply end only after that pipe is
    // closed here too, so no new client joins this opening after reading its reply.
    if (writerHasGone(requestFd)) {
        dropUntilWriterCloses(requestFd, Clock::now());
        closePipe(requestFd);
        closePipe(responseFd);
        return;
    }
    // The client sees its reply end now, also when it still holds the request pipe.
    closePipe(responseFd);
    // A client that closes the request pipe once it has read its reply gets a moment for it.
    const Clock::time_point dropDeadline = std::max(requestDeadline, Clock::now() + m_deadlines.abandonedGrace);
    if (!dropUntilWriterCloses(requestFd, dropDeadline))
        replaceFifo(m_requestPath, requestFd);
    closePipe(requestFd);
}
