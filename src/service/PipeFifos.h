#pragma once

#include <QByteArray>

// The FIFOs "request" and "response" of the named-pipe front end. FIFOs cannot tell one client
// from another, so every exchange gets FIFOs of its own: renew() puts fresh ones under both
// names, and whoever still holds the old ones (a client that left a reply unread, a writer that
// keeps sending) has them to itself. The reading end of the FIFO named "request" is held all
// the time, in non-blocking mode, so that a client's request waits in it while an earlier
// exchange still runs.
class PipeFifos {
public:
    PipeFifos(QByteArray requestPath, QByteArray responsePath);
    ~PipeFifos();
    PipeFifos(const PipeFifos&) = delete;
    PipeFifos& operator=(const PipeFifos&) = delete;

    // Fresh FIFOs, only their owner may open, under both names; the old request end is closed
    // unless taken. False when they cannot be made (the folder is gone, say): the held end is
    // then the old one, or none.
    bool renew();

    // The reading end of the FIFO now named "request"; -1 before the first renew().
    int request() const { return m_request; }
    // Gives the reading end to the caller, who closes it; renew() then holds a fresh one.
    int takeRequest();

    struct ResponseOpen {
        int fd = -1;         // the writing end, in non-blocking mode, when a reader has the FIFO open
        bool failed = false; // the FIFO cannot be opened at all
    };
    // Opens the FIFO now named "response" for writing if a client has it open for reading,
    // without waiting for one.
    ResponseOpen openResponse() const;

private:
    QByteArray m_requestPath;
    QByteArray m_responsePath;
    int m_request = -1;
};
