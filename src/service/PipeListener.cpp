#include "PipeListener.h"

#include "ClaimGuard.h"
#include "ElapsedTime.h"
#include "FileHandle.h"
#include "LogColours.h"
#include "ReplyPipe.h"
#include "SolverDelegate.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const QString TERMINATING_LINE = QStringLiteral("<<<EOF>>>");
// One line may be as long as one argument of a program may be; a whole request as long as the
// arguments of a program together may be.
constexpr qsizetype MAX_REQUEST_LINE = 64 * 1024;
constexpr qsizetype MAX_REQUEST_BYTES = 2 * 1024 * 1024;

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

struct ResponseOpen {
    enum class Outcome { Opened, NoReader, Failed };
    Outcome outcome;
    int fd; // when opened, in non-blocking mode
};

// Opens the response FIFO once a client reads it, waiting at most `wait`. Clients open "request",
// then "response"; one that left in between would otherwise hold the listener in open() for
// good, and the next client would be answered with the request it left in the pipe.
ResponseOpen openResponseWithin(const QByteArray& path, std::chrono::milliseconds wait)
{
    constexpr std::chrono::milliseconds RETRY = std::chrono::milliseconds(10);
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        // Without a reader a non-blocking open for writing fails with ENXIO instead of waiting.
        const int fd = openPipe(path, O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            return {ResponseOpen::Outcome::Opened, fd};
        if (errno != ENXIO)
            return {ResponseOpen::Outcome::Failed, -1};
        if (Clock::now() >= deadline)
            return {ResponseOpen::Outcome::NoReader, -1};
        std::this_thread::sleep_for(RETRY);
    }
}

// Waits until the pipe has bytes to read or every writer has closed it; false when neither
// came within `wait`.
bool readable(int fd, std::chrono::milliseconds wait)
{
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max(left, std::chrono::milliseconds(0)).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready != 0;
    }
}

// Reads and drops what the client sends after its request, until it closes its end, sends
// nothing for a moment, or `wait` is over. A FIFO keeps unread bytes while a writer holds it
// open: left there, they would become the next exchange's request.
void discardRestOfRequest(int fd, std::chrono::milliseconds wait)
{
    constexpr std::chrono::milliseconds QUIET = std::chrono::milliseconds(50);
    const Clock::time_point deadline = Clock::now() + wait;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readable(fd, std::clamp(left, std::chrono::milliseconds(0), QUIET)))
            return;
        // Non-blocking: a pipe whose last writer has just left may find a new one at once.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

// Drops what a reader that stopped reading left in the response pipe: a FIFO keeps its bytes
// while any end is open, so the next client would read them as the start of its reply.
void discardStaleReply(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    }
    ::close(fd);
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

void PipeListener::start(SolverDelegate& solver, const QString& folder)
{
    std::thread([&solver, folder] { PipeListener(solver, folder).run(); }).detach();
}

void PipeListener::run()
{
    m_solver.append(QStringLiteral("IPC listener started"), GREEN());
    // An existing entry is used as it is; a failure shows when the pipe is opened.
    ::mkfifo(m_requestPath.constData(), 0666);
    ::mkfifo(m_responsePath.constData(), 0666);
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
    const int flags = ::fcntl(pipes.request, F_GETFL);
    if (flags < 0 || ::fcntl(pipes.request, F_SETFL, flags | O_NONBLOCK) != 0)
        return true; // nothing read, no reply: the client tries again
    const ResponseOpen response = openResponseWithin(m_responsePath, m_deadlines.request);
    if (response.outcome == ResponseOpen::Outcome::Failed)
        return false;
    if (response.outcome == ResponseOpen::Outcome::NoReader) {
        // Nobody will read a reply: what the client left in the pipe is dropped unrun.
        discardRestOfRequest(pipes.request, m_deadlines.request);
        return true;
    }
    // Left non-blocking: every write goes through ReplyPipe, which wants it so.
    pipes.response = response.fd;
    // The whole request, from the wait for its first byte to its terminating line, has one
    // deadline: a client that sends nothing, or a line now and then, does not get to hold the
    // solver; nor does one that keeps the pipes open after its exchange, which the next open
    // pairs with again.
    const Clock::time_point requestDeadline = Clock::now() + m_deadlines.request;
    if (!readable(pipes.request, m_deadlines.request))
        return true;
    ReplyPipe reply(pipes.response, m_deadlines.replyStall);

    std::optional<QStringList> request;
    {
        ClaimGuard claim(m_solver, QStringLiteral("\nProcessing IPC request"));
        if (!claim.held()) {
            discardRestOfRequest(pipes.request, m_deadlines.request);
            reply.writeLine(QStringLiteral("message: Solver is busy"));
            reply.writeLine(TERMINATING_LINE);
            return true;
        }
        request = readRequest(pipes.request, requestDeadline);
        discardRestOfRequest(pipes.request, m_deadlines.request);
        if (request && !request->isEmpty()) {
            runRequest(*request, reply, claim);
            return true;
        }
    }
    // A request that runs nothing has given the claim back; only an empty one gets a reply.
    if (request)
        reply.writeLine(TERMINATING_LINE);
    return true;
}

std::optional<QStringList> PipeListener::readRequest(int requestFd, Clock::time_point deadline) const
{
    QStringList lines;
    qsizetype size = 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const FileHandle::LineLimits limits{.wait = std::max(left, std::chrono::milliseconds(0)),
                                            .maxLength = MAX_REQUEST_LINE};
        // Absent: the client left or stalled, or sent a line that is too long or not UTF-8.
        std::optional<QString> line = FileHandle::readLine(requestFd, limits);
        if (!line)
            return std::nullopt;
        if (*line == TERMINATING_LINE)
            return lines;
        size += line->size() + 1;
        if (size > MAX_REQUEST_BYTES)
            return std::nullopt;
        lines.append(std::move(*line));
    }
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
    if (reply.readerDropped())
        discardStaleReply(m_responsePath);
}
