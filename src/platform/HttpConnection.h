#pragma once

#include "HttpLimits.h"
#include "HttpMessage.h"
#include "HttpRouter.h"
#include "RequestParser.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

// One accepted connection, driven by the event loop that owns it: the loop says when the socket
// is readable or writable, and the connection reads, answers and says what it waits for next.
// Its requests are read and answered one after another; it never blocks. Each turn does a
// bounded amount of work (one read, a few requests); what the client sent beyond that waits in
// the connection for its next turn (hasInput), and nothing more is read from a client while
// its answers are not taken, or while the reader of an upload's body waits for the disk (Wait:
// the loop then leaves the socket alone until the reader calls the function given to
// setResume(), and the loop calls resume()). The connection owns its descriptor and closes it
// when it is closed or destroyed.
class HttpConnection {
public:
    using Clock = std::chrono::steady_clock;
    enum class Interest { Read, Write, Wait, Close };

    HttpConnection(int fd, const HttpRouter& router, const QByteArray& serverHeader, Clock::time_point now);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int fd() const { return m_fd; }
    // Serves what waits from an earlier turn, or else reads once into `scratch` and serves that.
    Interest readable(std::span<char> scratch, Clock::time_point now);
    // Bytes from the client wait to be served on the next turn.
    bool hasInput() const { return m_inputStart < m_input.size(); }
    // Goes on sending an answer that did not fit into the socket at once.
    Interest writable(Clock::time_point now);
    void close();
    // What a body reader calls, from any thread, to end a Wait; set once, right after construction.
    void setResume(std::function<void()> resume) { m_resume = std::move(resume); }
    // Goes on after a Wait.
    Interest resume(Clock::time_point now);

    // When the connection is to be closed unless it makes progress.
    Clock::time_point deadline(const HttpDeadlines& deadlines) const;
    // Between requests (or lingering before the close), so it can be closed to make room
    // without losing a request: nothing of a request read, and none waiting in its socket.
    bool isIdle() const;
    Clock::time_point lastActivity() const { return m_lastActivity; }

private:
    enum class Phase { Head, Body, Sending, Lingering };
    enum class Flush { Done, Pending, Failed };

    Interest serve(QByteArrayView bytes, Clock::time_point now);
    Interest serveInput(Clock::time_point now);
    // Keeps what this turn did not serve for the next one.
    void keepInput(QByteArrayView rest);
    // Sends the answers of this turn, keeping `rest` for the next.
    Interest endTurn(QByteArrayView rest, Clock::time_point now);
    // The current answer has gone: on to the next request, or to the lingering close.
    void answerSent(Clock::time_point now);
    // Routes the complete head, which goes with it: an early answer, or the body to read.
    void startRequest(Clock::time_point now);
    // False while the body reader has no answer yet.
    bool finishRequest();
    // Keeps `rest` and sends what is queued, then waits for the body reader.
    Interest waitForReader(QByteArrayView rest, Clock::time_point now);
    void queueAnswer(const HttpResponse& response, bool keepAlive);
    void queueError(QByteArrayView statusLine);
    Flush flush(Clock::time_point now);
    Clock::time_point phaseDeadline(const HttpDeadlines& deadlines) const;
    // Bytes sent that the client has not taken into its side of the connection yet.
    int unacknowledged() const;

    int m_fd;
    const HttpRouter& m_router;
    const QByteArray& m_serverHeader;

    Phase m_phase = Phase::Head;
    // Start of the phase; in Body and Sending, the last progress.
    Clock::time_point m_phaseStart;
    Clock::time_point m_lastActivity;
    bool m_headStarted = false;
    RequestParser m_parser;
    qsizetype m_bodyLeft = 0;
    // For the minimum rate of a body.
    Clock::time_point m_bodyStart;
    qsizetype m_bodyReceived = 0;
    bool m_keepAlive = false;
    // An upload's reader takes the body; without one the body is dropped and m_answer, which
    // the handler gave from the head, is sent after it.
    std::unique_ptr<HttpBodyReader> m_reader;
    HttpResponse m_answer;
    std::function<void()> m_resume;
    // Waiting for the body reader since m_waitStart: the client is not to blame for the time.
    bool m_waitingForReader = false;
    Clock::time_point m_waitStart;
    // Answers not yet sent, from m_sent on; those of one turn go out together.
    QByteArray m_output;
    qsizetype m_sent = 0;
    // For the minimum rate of answers: bytes sent over the connection's life, and, while the
    // client has fallen behind (its side and ours were full), since when and the count then.
    qint64 m_sentTotal = 0;
    std::optional<Clock::time_point> m_behindSince;
    qint64 m_sentWhenBehind = 0;
    bool m_closeAfterSend = false;
    // Bytes that arrived beyond a turn's requests, or while answers were still going out, from
    // m_inputStart on.
    QByteArray m_input;
    qsizetype m_inputStart = 0;
    // The input being served in this turn.
    QByteArray m_serving;
};
