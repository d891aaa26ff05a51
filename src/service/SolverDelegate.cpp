/*
 * Holds the solver's shared state behind stateLock: status, message, running process, solution
 * values and the state a claim replaced. done, busy, failed, claim, releaseClaim and serviceFailed
 * change the status under the lock and queue the matching log line and control states to the main
 * thread before unlocking, so the window applies them in the order they happened. claim must
 * succeed before a job starts, and the job's final done or failed takes the place of releaseClaim.
 * abort reads the task under the lock and signals the process after letting it go.
 */
#include "SolverDelegate.h"

#include "HttpServer.h"
#include "LogColours.h"
#include "MainQueue.h"
#include "Paths.h"
#include "Process.h"
#include "SolverView.h"

namespace {

QString withoutLineFeeds(QString text)
{
    // "\nDone in 2 seconds" is stored as "Done in 2 seconds", so a snapshot's message is one line;
    // the log line keeps the line feeds.
    return text.remove(QLatin1Char('\n'));
}

std::thread startThread(SolverDelegate::ThreadRole, std::function<void()> work)
{
    // The default starter ignores the role; the std::thread constructor throws std::system_error
    // when no thread can be made.
    return std::thread(std::move(work));
}

} // namespace

SolverDelegate::SolverDelegate(QObject* parent)
    : QObject(parent), m_startThread(&startThread), m_toolFolder(Paths::solverSuiteFolder())
{
}

SolverDelegate::~SolverDelegate() = default;

QString SolverDelegate::statusText(Status status)
{
    switch (status) {
    case Status::Ready:
        return QStringLiteral("ready");
    case Status::Busy:
        return QStringLiteral("busy");
    case Status::Done:
        return QStringLiteral("done");
    case Status::Failed:
        return QStringLiteral("failed");
    }
    // Reached only for a value outside the four enumerators; it gives an empty string.
    return {};
}

void SolverDelegate::queueLogLine(const QString& text, std::optional<QColor> color)
{
    // Reads the view pointer once; text and colour are copied into the posted lambda, so they
    // outlive this call.
    if (SolverView* view = m_view)
        MainQueue::post([view, text, color] { view->appendLog(text, color); });
}

void SolverDelegate::queueControls(bool busy, const std::optional<LogLine>& line)
{
    // One unit of work, so that no line queued from another thread lands between the two.
    if (SolverView* view = m_view)
        MainQueue::post([view, busy, line] {
            if (line)
                view->appendLog(line->text, line->color);
            view->setSolveEnabled(!busy);
            view->setAbortEnabled(busy);
        });
}

void SolverDelegate::setStatusLocked(Status status, const std::optional<QString>& message, const QColor& color)
{
    // Without a message the old message stays, so busy() alone changes only the status.
    if (message)
        m_message = withoutLineFeeds(*message);
    m_status = status;
    // Posted while the lock is held, so another thread's status change cannot be queued between
    // this state change and its window work.
    queueControls(status == Status::Busy,
                  message ? std::optional<LogLine>(LogLine{.text = *message, .color = color}) : std::nullopt);
}

void SolverDelegate::append(const QString& text, std::optional<QColor> color)
{
    // Changes no status and takes no lock.
    queueLogLine(text, color);
}

void SolverDelegate::done(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Done, message, GREEN());
}

void SolverDelegate::busy(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Busy, message, YELLOW());
}

void SolverDelegate::failed(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Failed, message, RED());
}

bool SolverDelegate::claim(const QString& message)
{
    std::lock_guard lock(stateLock);
    // Ready, Done and Failed all allow a claim; only Busy refuses it.
    if (m_status == Status::Busy)
        return false;
    m_statusBeforeClaim = m_status;
    m_messageBeforeClaim = m_message;
    setStatusLocked(Status::Busy, message, YELLOW());
    return true;
}

void SolverDelegate::releaseClaim()
{
    std::lock_guard lock(stateLock);
    // Restores the saved pair and re-enables Solve without logging anything; the window keeps the
    // claim's message line.
    m_status = m_statusBeforeClaim;
    m_message = m_messageBeforeClaim;
    queueControls(false);
}

void SolverDelegate::serviceFailed(const QString& message)
{
    std::lock_guard lock(stateLock);
    // While a job holds the solver, the error is only logged in red, so the job's own final report
    // still decides the status.
    if (m_status == Status::Busy)
        queueLogLine(message, RED());
    else
        setStatusLocked(Status::Failed, message, RED());
}

StatusSnapshot SolverDelegate::statusSnapshot() const
{
    std::lock_guard lock(stateLock);
    return {.status = statusText(m_status),
            .message = m_message,
            .raCenter = raCenter,
            .decCenter = decCenter,
            .orientation = orientation,
            .pixelScale = pixelScale};
}

std::shared_ptr<Process> SolverDelegate::task() const
{
    std::lock_guard lock(stateLock);
    // Returns a copy of the pointer, so the Process stays alive for the caller even if
    // setTask(nullptr) runs meanwhile.
    return m_task;
}

void SolverDelegate::setTask(std::shared_ptr<Process> task)
{
    std::lock_guard lock(stateLock);
    m_task = std::move(task);
}

void SolverDelegate::setSolutionValue(SolutionValue which, std::optional<double> value)
{
    std::lock_guard lock(stateLock);
    switch (which) {
    case SolutionValue::RaCenter:
        raCenter = value;
        break;
    case SolutionValue::DecCenter:
        decCenter = value;
        break;
    case SolutionValue::Orientation:
        orientation = value;
        break;
    case SolutionValue::PixelScale:
        pixelScale = value;
        break;
    }
}

void SolverDelegate::clearSolution()
{
    std::lock_guard lock(stateLock);
    raCenter.reset();
    decCenter.reset();
    orientation.reset();
    pixelScale.reset();
}

void SolverDelegate::abort()
{
    // The lock is let go before the signal; terminate() never reaches a reaped child.
    if (const std::shared_ptr<Process> running = task())
        running->terminate();
}
