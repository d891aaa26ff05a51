#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// A client of the named-pipe front end, as a local program would write one: it opens "request"
// for writing, then "response" for reading (each open waits for the listener), and owns both ends.
class PipeClient {
public:
    explicit PipeClient(const QString& folder);
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool isOpen() const { return m_request >= 0 && m_response >= 0; }
    // Writes the whole request, then closes the request end, as a client that has nothing more
    // to send does.
    bool send(const QByteArray& request);
    // Writes the bytes and keeps the request end open.
    bool write(const QByteArray& bytes);
    void closeRequest();
    // One reply line with its line feed; empty at the end of the reply.
    QByteArray readLine();
    // The rest of the reply, up to the end of the pipe.
    QByteArray readAll();
    // The same, absent when the pipe has not ended within `timeout`.
    std::optional<QByteArray> readAll(std::chrono::milliseconds timeout);
    // Stops reading: the listener's writes then fail.
    void closeResponse();

    // One whole exchange.
    static QByteArray exchange(const QString& folder, const QByteArray& request);

    // Ends a listener that waits for its next client the way a vanished folder would: the pipes
    // are removed while it serves a client that leaves at once, so its next open fails.
    // `hasEnded` waits for the listener's report; false when the pipes could not be reached.
    static bool stopListener(const QString& folder, const std::function<void()>& hasEnded);

private:
    // Reads to the end of the pipe; absent when `deadline` passes first.
    std::optional<QByteArray> readUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

    int m_request = -1;
    int m_response = -1;
};
