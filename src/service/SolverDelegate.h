#pragma once

#include "ServicePublisher.h"
#include "SolutionValue.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class HttpServer;
class Process;
class ReplyPipe;
class SolverView;

// The whole solver status, copied in one step.
struct StatusSnapshot {
    QString status;
    QString message;
    std::optional<double> raCenter;
    std::optional<double> decCenter;
    std::optional<double> orientation;
    std::optional<double> pixelScale;
};

// The solver controller: one solver shared by the window, the HTTP API and the named pipes.
// The status operations may be called from any thread and never wait: each changes the state
// at once under stateLock and queues its window work (log line, control states) to the main
// thread before letting the lock go, so the window shows changes in the order they happened.
class SolverDelegate : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SolverDelegate)

public:
    explicit SolverDelegate(QObject* parent = nullptr);
    ~SolverDelegate() override;

    // Connected once while the interface is loaded, before any other thread starts; used only
    // on the main thread afterwards. Without one the window work is dropped.
    void setView(SolverView* view) { m_view = view; }
    SolverView* view() const { return m_view; }

    // Status and log.
    void append(const QString& text, std::optional<QColor> color = std::nullopt);
    void done(std::optional<QString> message = std::nullopt);
    void busy(std::optional<QString> message = std::nullopt);
    void failed(std::optional<QString> message = std::nullopt);
    // Takes the solver for a job: false, changing nothing, while it is busy.
    bool claim(const QString& message);
    // Gives back a claim that starts no job: status and message return to their values before it.
    void releaseClaim();
    // A front end's own service failed: changes the status only when no job holds the solver.
    void serviceFailed(const QString& message);
    StatusSnapshot statusSnapshot() const;

    // The running program and the solution values, each under stateLock.
    std::shared_ptr<Process> task() const;
    void setTask(std::shared_ptr<Process> task);
    using SolutionValue = ::SolutionValue;
    // Absent `value` makes the field absent.
    void setSolutionValue(SolutionValue which, std::optional<double> value);
    void clearSolution();

    // The folder whose executables execute() runs by name: the app's solver-suite folder, unless
    // a test hands it a folder of stand-ins. Set before any job starts.
    void setToolFolder(const QString& folder) { m_toolFolder = folder; }

    // Runs a solver-suite program of the tool folder and waits until it has ended and its output is
    // handled; each output line is logged, parsed for solution values and, when `result` is
    // given, written to it. The outcome succeeds for exit status 0, else it carries the error
    // ("aborted" for status 15, "terminated" for any other failure). Worker threads only.
    struct ToolError {
        QString domain;
        int code = 0;
    };
    struct [[nodiscard]] ToolOutcome {
        std::optional<ToolError> error;
        bool succeeded() const { return !error; }
    };
    ToolOutcome execute(const QString& tool, const QStringList& arguments, ReplyPipe* result = nullptr);
    // Appends the blank-separated words of `text` to `arguments`.
    static void addArgs(QStringList& arguments, const QString& text);
    // Starts the solve job on a worker and returns at once; the job then holds the caller's
    // claim until its final report. Throws std::system_error when no worker can be started: the
    // claim is then still the caller's to give back (ClaimGuard does).
    void solvePath(const QString& inputPath, std::optional<QString> outputPath = std::nullopt);
    // The threads the controller starts.
    enum class ThreadRole { HttpServer, PipeListener, SolveJob };
    // How the controller starts a thread: a plain std::thread by default. Like std::thread it
    // throws std::system_error when the system has no thread to give; tests put one that does.
    using ThreadStarter = std::function<std::thread(ThreadRole, std::function<void()>)>;
    void setThreadStarter(ThreadStarter starter) { m_startThread = std::move(starter); }

    // Terminates the running program, whichever front end started it.
    void abort();

    // Starts the HTTP API with its advertisement and the named-pipe listener on threads of their
    // own. A front end whose thread cannot be started is logged in red; the others serve.
    void startServer();
    // True once startServer has started the HTTP API, which then carries the advertisement; a
    // server that could not start is not kept, and nothing is advertised. Main thread.
    bool hasHttpServer() const { return m_httpServer != nullptr; }
    // Outcome of the HTTP API's advertisement; log lines only.
    void netServiceDidPublish();
    void netServiceDidNotPublish(const ServicePublisher::ErrorMap& errorDict);

private:
    enum class Status { Ready, Busy, Done, Failed };
    static QString statusText(Status status);

    // Called with stateLock held.
    void setStatusLocked(Status status, const std::optional<QString>& message, const QColor& color);
    struct LogLine {
        QString text;
        QColor color;
    };
    // The control states, after `line` when there is one.
    void queueControls(bool busy, const std::optional<LogLine>& line = std::nullopt);
    void queueLogLine(const QString& text, std::optional<QColor> color);

    SolverView* m_view = nullptr;
    ThreadStarter m_startThread;
    QString m_toolFolder;

    mutable std::mutex stateLock;
    std::shared_ptr<Process> m_task;
    Status m_status = Status::Ready;
    QString m_message;
    std::optional<double> raCenter;
    std::optional<double> decCenter;
    std::optional<double> orientation;
    std::optional<double> pixelScale;
    // What a held claim replaced, for releaseClaim.
    Status m_statusBeforeClaim = Status::Ready;
    QString m_messageBeforeClaim;

    // The started HTTP API with its advertisement, kept for the run.
    std::unique_ptr<HttpServer> m_httpServer;
};
