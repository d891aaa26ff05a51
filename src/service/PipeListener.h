#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class ClaimGuard;
class ReplyPipe;
class SolverDelegate;

// How long a pipe client may keep the listener waiting.
struct PipeDeadlines {
    // For a reader of the response pipe to come; for the whole request, from the wait for its
    // first byte to its terminating line; and for what a client sends after its request.
    std::chrono::milliseconds request = std::chrono::seconds(30);
    // For a reply write that the reader takes nothing of; the reader is then dropped.
    std::chrono::milliseconds replyStall = std::chrono::seconds(30);
};

// The named-pipe front end: FIFOs "request" and "response" in a folder, served one exchange
// at a time. A request is a program name, its arguments one per line, and "<<<EOF>>>"; the
// reply is the program's output lines and "<<<EOF>>>".
class PipeListener {
public:
    PipeListener(SolverDelegate& solver, const QString& folder, PipeDeadlines deadlines = {});

    // Runs the listener on a detached thread of its own for the rest of the run; `solver` must
    // outlive it. The listener ends only when a pipe cannot be opened.
    static void start(SolverDelegate& solver, const QString& folder);

    // Makes the pipes and serves exchanges until a pipe cannot be opened, then reports that
    // through serviceFailed. Blocks while it waits for clients and programs.
    void run();

private:
    // False when a pipe cannot be opened.
    bool exchange();
    // The lines before the terminating line; absent when the request ended without one, was not
    // in by `deadline` or grew too long.
    std::optional<QStringList> readRequest(int requestFd, std::chrono::steady_clock::time_point deadline) const;
    // Runs the request's program and makes the job's final report.
    void runRequest(QStringList lines, ReplyPipe& reply, ClaimGuard& claim);

    SolverDelegate& m_solver;
    QByteArray m_requestPath;
    QByteArray m_responsePath;
    PipeDeadlines m_deadlines;
};
