#pragma once

#include "HttpServer.h"
#include "ServicePublisher.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

class QAbstractButton;
class QAction;
class QCheckBox;
class QMainWindow;
class QTextEdit;
class Process;
class ReplyPipe;

// The solver window's controls, connected once when the interface is loaded and touched only
// on the main thread afterwards.
struct SolverOutlets {
    QMainWindow* window = nullptr;
    QTextEdit* logText = nullptr;
    QAction* solveMenu = nullptr;
    QAction* abortMenu = nullptr;
    QAbstractButton* solveButton = nullptr;
    QAbstractButton* abortButton = nullptr;
    QCheckBox* removeFilesButton = nullptr;
    QCheckBox* writeWCSHeadersButton = nullptr;
};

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

    void setOutlets(const SolverOutlets& outlets);
    const SolverOutlets& outlets() const { return m_outlets; }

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
    enum class SolutionValue { RaCenter, DecCenter, Orientation, PixelScale };
    // Absent `value` makes the field absent.
    void setSolutionValue(SolutionValue which, std::optional<double> value);
    void clearSolution();

    // Runs a solver-suite program beside the app and waits until it has ended and its output is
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
    // Starts the solve job on a worker and returns at once. The caller holds a claim.
    void solvePath(const QString& inputPath, std::optional<QString> outputPath = std::nullopt);

    // Window actions; main thread only.
    void solve();
    // Terminates the running program, whichever front end started it.
    void abort();
    void show();
    void saveState();

    // The save panel's proposed name for a picked image: its name without the extension + "_wcs".
    static QString defaultOutputName(const QString& pickedPath);

    // Starts the HTTP API with its advertisement and the named-pipe listener on workers.
    void startServer();
    // Outcome of the HTTP API's advertisement; log lines only.
    void netServiceDidPublish();
    void netServiceDidNotPublish(const ServicePublisher::ErrorMap& errorDict);

private:
    // The save panel of the solve flow; the solver is claimed while it is shown.
    void askForOutputFile(const QString& image, const QString& folder);

    enum class Status { Ready, Busy, Done, Failed };
    static QString statusText(Status status);

    // Called with stateLock held.
    void setStatusLocked(Status status, const std::optional<QString>& message, const QColor& color);
    void queueControls(bool busy);
    void queueLogLine(const QString& text, std::optional<QColor> color);

    SolverOutlets m_outlets;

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
