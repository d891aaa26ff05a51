#include "PipeListener.h"

#include "Constants.h"
#include "ElapsedTime.h"
#include "FileHandle.h"
#include "SolverDelegate.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString TERMINATING_LINE = QStringLiteral("<<<EOF>>>");

// Opens a FIFO, waiting for its partner. -1 when it cannot be opened or is no FIFO: a plain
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

PipeListener::PipeListener(SolverDelegate& solver, const QString& folder)
    : m_solver(solver),
      m_requestPath(QFile::encodeName(folder + QStringLiteral("/request"))),
      m_responsePath(QFile::encodeName(folder + QStringLiteral("/response")))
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
    while (exchange()) {
    }
    m_solver.serviceFailed(QStringLiteral("Failed to create named pipe for interprocess communication"));
}

bool PipeListener::exchange()
{
    ExchangePipes pipes;
    pipes.request = openPipe(m_requestPath, O_RDONLY);
    if (pipes.request < 0)
        return false;
    pipes.response = openPipe(m_responsePath, O_WRONLY);
    if (pipes.response < 0)
        return false;

    if (!m_solver.claim(QStringLiteral("\nProcessing IPC request"))) {
        FileHandle::writeLine(pipes.response, QStringLiteral("message: Solver is busy"));
        FileHandle::writeLine(pipes.response, TERMINATING_LINE);
        return true;
    }
    serveRequest(pipes.request, pipes.response);
    return true;
}

void PipeListener::serveRequest(int requestFd, int responseFd)
{
    QStringList lines;
    for (;;) {
        const std::optional<QString> line = FileHandle::readLine(requestFd);
        if (!line) {
            // The client left before its terminating line: no reply.
            m_solver.releaseClaim();
            return;
        }
        if (*line == TERMINATING_LINE)
            break;
        lines.append(*line);
    }
    if (lines.isEmpty()) {
        m_solver.releaseClaim();
        FileHandle::writeLine(responseFd, TERMINATING_LINE);
        return;
    }

    const QString program = lines.takeFirst().section(QLatin1Char('/'), -1);
    const auto start = std::chrono::steady_clock::now();
    if (m_solver.execute(program, lines, responseFd)) {
        m_solver.failed(QStringLiteral("Failed to execute ") + program);
    } else {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        m_solver.done(QStringLiteral("\nDone in ") + elapsedSecondsText(elapsed.count()) + QStringLiteral(" seconds"));
    }
    FileHandle::writeLine(responseFd, TERMINATING_LINE);
}
