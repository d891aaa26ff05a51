#pragma once

#include "HttpLimits.h"
#include "HttpMessage.h"
#include "HttpRouter.h"
#include "ServicePublisher.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class HttpEventLoop;

// An HTTP/1.1 server on one dual-stack socket (IPv6 and IPv4 on all addresses). One thread of
// its own serves every connection through an event loop (HttpEventLoop); the handlers run on
// that thread, so none of them may wait for anything.
//
// Routes are added before start() and never change afterwards. The server runs until it is
// destroyed or accepting fails in a way no retry mends: running out of descriptors or memory,
// a connection aborted before it was accepted or a signal are waited out; any other accept
// failure stops the server for good, closing its listening socket and every connection. The
// destructor stops the server and joins its thread.
class HttpServer {
public:
    struct [[nodiscard]] StartOutcome {
        bool started = false;
        // Why the server did not start.
        QString failure;
    };

    // `serverHeader` is the value of every answer's "Server" header.
    explicit HttpServer(const QByteArray& serverHeader, const HttpDeadlines& deadlines = {},
                        const HttpServerLimits& limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // A route whose handler answers from the head; a body of up to HttpLimits::UNUSED_BODY_MAX
    // is read and dropped before the answer goes, a larger one is refused.
    void route(const QString& method, const QString& path, HttpHandler handler);
    // A route whose handler reads the body as it arrives, or answers before it.
    void routeUpload(const QString& method, const QString& path, HttpUploadHandler handler);

    // Starts the server's thread; like std::thread, which it is by default, it throws
    // std::system_error when the system has no thread to give.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // Raises the process's soft descriptor limit to its hard limit (every connection holds a
    // descriptor), binds and listens on `port` (0: any free port) and starts serving on a thread
    // that `startThread` starts. A thread that cannot be started fails the start, like a port
    // that cannot be bound. The connections served at once are as many as the soft limit leaves
    // room for beside HttpLimits::DESCRIPTOR_RESERVE, at most the number the limits give.
    StartOutcome start(quint16 port, const ThreadStarter& startThread = {});

    // The port the listening socket is bound to; nothing once the server has stopped.
    std::optional<quint16> port() const;

    // Advertises the server's bound port by DNS-SD in `netService`; does nothing when the port
    // cannot be read. Returns at once; the outcome reaches `delegate` on the main thread.
    void publish(const QString& domain, const QString& type, const QString& name, ServicePublisher::Delegate delegate);

private:
    void serve();

    HttpRouter m_router;
    QByteArray m_serverHeader;
    HttpDeadlines m_deadlines;
    HttpServerLimits m_limits;
    std::unique_ptr<ServicePublisher> m_netService;

    mutable std::mutex m_lock;
    // -1 before the start and once the server has stopped.
    int m_listenFd = -1;
    std::unique_ptr<HttpEventLoop> m_loop;
    std::thread m_thread;
};
