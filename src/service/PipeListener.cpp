#include "PipeListener.h"

#include "ClaimGuard.h"
#include "ElapsedTime.h"
#include "LogColours.h"
#include "PipeFifos.h"
#include "ProgramArgumentSpace.h"
#include "ReplyPipe.h"
#include "SolverDelegate.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const QString TERMINATING_LINE = QStringLiteral("<<<EOF>>>");
// One line may be as long as one argument of a program may be, in bytes.
constexpr qsizetype LINE_BYTES = 64 * 1024;
// How often the listener looks again for a reader of the response pipe: a FIFO gives no event
// for one.
constexpr std::chrono::milliseconds RECHECK = std::chrono::milliseconds(10);

// Bytes to read, or a writer that came and went: either way a request has come.
bool requestHasCome(int fd, std::chrono::milliseconds wait)
{
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

// POLLERR on a writing end: no reader is left.
bool readerHasGone(int fd)
{
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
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

// The ends of one exchange; the response is closed first, so its reader sees the reply end.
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
    : m_solver(solver), m_folder(folder), m_deadlines(deadlines), m_limits(requestLimits())
{
}

PipeRequest::Limits PipeListener::requestLimits()
{
    // Each line becomes an argument with its NUL and its pointer; the line feed stands for the NUL.
    return {.lineBytes = LINE_BYTES,
            .totalBytes = programArgumentSpace(),
            .bytesPerLine = 1 + static_cast<qsizetype>(sizeof(char*))};
}

void PipeListener::run()
{
    m_solver.append(QStringLiteral("IPC listener started"), GREEN());
    // Whatever is under the names already makes way for FIFOs of the listener's own.
    PipeFifos fifos(QFile::encodeName(m_folder + QStringLiteral("/request")),
                    QFile::encodeName(m_folder + QStringLiteral("/response")));
    bool serving = fifos.renew();
    while (serving) {
        try {
            serving = exchange(fifos);
        } catch (const std::exception&) {
            // The exchange's claim and pipes were given back on the way out (out of memory, say);
            // the next client is served.
        }
    }
    m_solver.serviceFailed(QStringLiteral("Failed to create named pipe for interprocess communication"));
}

bool PipeListener::exchange(PipeFifos& fifos)
{
    ExchangePipes pipes;
    bool requestCame = requestHasCome(fifos.request(), std::chrono::milliseconds(0));
    Clock::time_point requestFound = Clock::now();
    // While one end waits for the other: since when.
    bool oneEndWaits = false;
    Clock::time_point firstEnd;
    for (;;) {
        if (pipes.response >= 0 && readerHasGone(pipes.response)) {
            ::close(pipes.response);
            pipes.response = -1;
        }
        if (pipes.response < 0) {
            const PipeFifos::ResponseOpen response = fifos.openResponse();
            if (response.failed)
                return false;
            pipes.response = response.fd;
        }
        if (requestCame && pipes.response >= 0)
            break;
        const Clock::time_point now = Clock::now();
        if (!requestCame && pipes.response < 0) {
            oneEndWaits = false;
        } else if (!oneEndWaits) {
            oneEndWaits = true;
            firstEnd = now;
        } else if (now - firstEnd >= m_deadlines.grace) {
            // One end alone. A request is dropped unrun with its FIFO; a reader gets an empty
            // reply once a later client can no longer reach this exchange.
            if (!fifos.renew())
                return false;
            if (pipes.response >= 0)
                ReplyPipe(pipes.response, m_deadlines.replyStall).writeLine(TERMINATING_LINE);
            return true;
        }
        if (requestCame) {
            std::this_thread::sleep_for(RECHECK);
        } else if (requestHasCome(fifos.request(), RECHECK)) {
            requestCame = true;
            requestFound = Clock::now();
        }
    }
    pipes.request = fifos.takeRequest();
    if (!fifos.renew())
        return false;
    // Left non-blocking: every write goes through ReplyPipe, which wants it so.
    ReplyPipe reply(pipes.response, m_deadlines.replyStall);
    serve(pipes.request, reply, requestFound + m_deadlines.request);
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
        request = PipeRequest::read(requestFd, requestDeadline, m_limits);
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
