#pragma once

#include <QByteArray>
#include <QByteArrayView>

class HttpRouter;
struct HttpRequest;

// One accepted connection, served on the calling thread: its requests are read and answered
// one after another until the client closes, a request asks for no keep-alive, a limit is hit
// or the socket is shut down from outside. The descriptor stays owned by the caller.
class HttpConnection {
public:
    HttpConnection(int fd, const HttpRouter& router, const QByteArray& serverHeader);

    // Blocks until the connection is done with.
    void serve();

private:
    // False when the client closed, the idle timeout passed or the socket failed.
    bool receiveMore(QByteArray& buffer);
    bool receiveUntil(QByteArray& buffer, qsizetype size);
    bool sendAll(QByteArrayView head, QByteArrayView body = {});
    void sendError(QByteArrayView statusLine);
    // False when the connection must close after the answer.
    bool answer(const HttpRequest& request);

    int m_fd;
    const HttpRouter& m_router;
    QByteArray m_serverHeader;
};
