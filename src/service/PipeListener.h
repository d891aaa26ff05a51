#pragma once

#include <QByteArray>
#include <QString>

class SolverDelegate;

// The named-pipe front end: FIFOs "request" and "response" in a folder, served one exchange
// at a time. A request is a program name, its arguments one per line, and "<<<EOF>>>"; the
// reply is the program's output lines and "<<<EOF>>>".
class PipeListener {
public:
    PipeListener(SolverDelegate& solver, const QString& folder);

    // Runs the listener on a detached thread of its own for the rest of the run; `solver` must
    // outlive it. The listener ends only when a pipe cannot be opened.
    static void start(SolverDelegate& solver, const QString& folder);

    // Makes the pipes and serves exchanges until a pipe cannot be opened, then reports that
    // through serviceFailed. Blocks while it waits for clients and programs.
    void run();

private:
    // False when a pipe cannot be opened.
    bool exchange();
    void serveRequest(int requestFd, int responseFd);

    SolverDelegate& m_solver;
    QByteArray m_requestPath;
    QByteArray m_responsePath;
};
