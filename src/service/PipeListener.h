#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

class ClaimGuard;
class ReplyPipe;
class SolverDelegate;

// How long a pipe client may keep the listener waiting.
struct PipeDeadlines {
    // For the whole request, from the opening of the request pipe to its terminating line,
    // however fast bytes keep coming; also for what the client still sends after its exchange.
    std::chrono::milliseconds request = std::chrono::seconds(30);
    // For a reply write, and for the rest of the reply, that the reader takes nothing of; the
    // reader is then dropped.
    std::chrono::milliseconds replyStall = std::chrono::seconds(30);
    // For a reader of the response pipe to come once the request's writer has gone (a request
    // nobody waits for is then dropped unrun), and for a client to close the request pipe once
    // it has its reply.
    std::chrono::milliseconds abandonedGrace = std::chrono::seconds(1);
};

// The named-pipe front end: FIFOs "request" and "response" in a folder, served one exchange
// at a time. A request is a program name, its arguments one per line, and "<<<EOF>>>"; the
// reply is the program's output lines and "<<<EOF>>>".
//
// FIFOs cannot tell one writer from another, so one opening of "request" serves at most one
// exchange: after it (served, refused or cut off) the listener drops what that opening still
// sends until its writer closes, and a writer that keeps sending past the request deadline is
// left on a FIFO of its own while a fresh one takes the name. The same happens to a reader that
// leaves part of its reply unread, so no byte of one reply reaches the next client.
class PipeListener {
public:
    PipeListener(SolverDelegate& solver, const QString& folder, PipeDeadlines deadlines = {});

    // Makes the pipes and serves exchanges until a pipe cannot be opened, then reports that
    // through serviceFailed. Blocks while it waits for clients and programs.
    void run();

private:
    // False when a pipe cannot be opened.
    bool exchange();
    // Claims the solver, reads the request and answers it.
    void serve(int requestFd, ReplyPipe& reply, std::chrono::steady_clock::time_point requestDeadline);
    // Runs the request's program and makes the job's final report.
    void runRequest(QStringList lines, ReplyPipe& reply, ClaimGuard& claim);
    // Ends an exchange: the reader takes the rest of its reply or loses it with its FIFO; then
    // what the request's opening still sends is dropped until its writer closes.
    // Closes both pipes, in the order that keeps a new client out of this opening, and sets
    // both descriptors to -1.
    void endExchange(int& requestFd, int& responseFd, bool readerDropped,
                     std::chrono::steady_clock::time_point requestDeadline) const;

    SolverDelegate& m_solver;
    QByteArray m_requestPath;
    QByteArray m_responsePath;
    PipeDeadlines m_deadlines;
};
