#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// A client of the named-pipe front end, as a local program would write one: it opens "request"
// for writing, then "response" for reading, and owns both ends. Every wait has a deadline, so a
// listener that never answers fails a test instead of hanging it: the response is opened
// without waiting for the listener, and each read first waits for bytes or the pipe's end.
class PipeClient {
public:
    static constexpr std::chrono::milliseconds WAIT = std::chrono::seconds(60);

    explicit PipeClient(const QString& folder);
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // A reader of "response" alone, which never opens "request".
    static PipeClient readerOnly(const QString& folder);

    bool isOpen() const { return m_request >= 0 && m_response >= 0; }
    // Writes the whole request, then closes the request end, as a client that has nothing more
    // to send does.
    bool send(const QByteArray& request);
    // Writes the bytes and keeps the request end open.
    bool write(const QByteArray& bytes);
    void closeRequest();
    // One reply line with its line feed; empty at the end of the reply or when none came in time.
    QByteArray readLine(std::chrono::milliseconds timeout = WAIT);
    // The reply up to and with the line "<<<EOF>>>", as a client that stops there reads it (in
    // chunks: a reply whose program prints that line itself may be cut there); absent when the
    // pipe ends first or the line does not come within `timeout`.
    std::optional<QByteArray> readReply(std::chrono::milliseconds timeout = WAIT);
    // The rest of the reply, up to the end of the pipe; absent when it has not ended within `timeout`.
    std::optional<QByteArray> readAll(std::chrono::milliseconds timeout = WAIT);
    // Stops reading: the listener's writes then fail.
    void closeResponse();

    // One whole exchange that reads to the end of the pipe; empty when it does not end in time.
    static QByteArray exchange(const QString& folder, const QByteArray& request);

    // Ends a listener that waits for its next client the way a vanished folder would: a writer
    // opens "request" and leaves while both pipes are removed, so the listener cannot reach a
    // response pipe. `hasEnded` waits for the listener's report; false when the request pipe
    // could not be reached.
    static bool stopListener(const QString& folder, const std::function<void()>& hasEnded);

private:
    PipeClient() = default;
    PipeClient(PipeClient&& other) noexcept;
    // Waits until the response has bytes or has ended; false when `deadline` passes first.
    bool waitForReply(std::chrono::steady_clock::time_point deadline) const;

    int m_request = -1;
    int m_response = -1;
};
