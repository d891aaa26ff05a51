#pragma once

#include <QByteArray>
#include <QString>

// A client of the named-pipe front end, as a local program would write one: it opens "request"
// for writing, then "response" for reading (each open waits for the listener), and owns both ends.
class PipeClient {
public:
    explicit PipeClient(const QString& folder);
    ~PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool isOpen() const { return m_request >= 0 && m_response >= 0; }
    // Writes the whole request, then closes the request end: a client that kept it open would
    // find itself in the listener's next exchange.
    bool send(const QByteArray& request);
    // One reply line with its line feed; empty at the end of the reply.
    QByteArray readLine();
    // The rest of the reply, up to the end of the pipe.
    QByteArray readAll();
    // Stops reading: the listener's writes then fail.
    void closeResponse();

    // One whole exchange.
    static QByteArray exchange(const QString& folder, const QByteArray& request);

private:
    int m_request = -1;
    int m_response = -1;
};
