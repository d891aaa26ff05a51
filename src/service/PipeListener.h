#pragma once

#include "PipeRequest.h"

#include <QString>
#include <QStringList>

#include <chrono>

class ClaimGuard;
class PipeFifos;
class ReplyPipe;
class SolverDelegate;

// How long a pipe client may keep the listener waiting.
struct PipeDeadlines {
    // For the whole request, from the moment the listener finds it to its terminating line,
    // however fast bytes keep coming.
    std::chrono::milliseconds request = std::chrono::seconds(30);
    // For a reply write, and for the rest of the reply, that the reader takes nothing of; the
    // reader is then dropped.
    std::chrono::milliseconds replyStall = std::chrono::seconds(30);
    // For the two ends of an exchange to meet, from the first of them: a request nobody opens
    // the response pipe for is dropped unrun, and a reader of the response pipe that no request
    // comes for gets the terminating line alone.
    std::chrono::milliseconds grace = std::chrono::seconds(2);
};

// The named-pipe front end: FIFOs "request" and "response" in a folder, served one exchange
// at a time. A request is a program name, its arguments one per line, and "<<<EOF>>>"; the
// reply is the program's output lines and "<<<EOF>>>".
//
// An exchange begins when a request and a reader of the response pipe have both come, and at
// that moment fresh FIFOs take both names (see PipeFifos): a client that comes later waits for
// the next exchange, and nothing a client leaves in its FIFOs reaches another. Only clients
// whose openings fall within the grace of each other can meet.
class PipeListener {
public:
    PipeListener(SolverDelegate& solver, const QString& folder, PipeDeadlines deadlines = {});

    // Makes the pipes and serves exchanges until a pipe cannot be made or opened, then reports
    // that through serviceFailed. Blocks while it waits for clients and programs.
    void run();

    // What a request may hold: no more than a program can be started with on this machine.
    static PipeRequest::Limits requestLimits();

private:
    // False when a pipe cannot be made or opened.
    bool exchange(PipeFifos& fifos);
    // Claims the solver, reads the request and answers it.
    void serve(int requestFd, ReplyPipe& reply, std::chrono::steady_clock::time_point requestDeadline);
    // Runs the request's program and makes the job's final report.
    void runRequest(QStringList lines, ReplyPipe& reply, ClaimGuard& claim);

    SolverDelegate& m_solver;
    QString m_folder;
    PipeDeadlines m_deadlines;
    PipeRequest::Limits m_limits;
};
