#pragma once

#include "HttpMessage.h"
#include "HttpRouter.h"
#include "ServicePublisher.h"

#include <QByteArray>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// An HTTP/1.1 server on one dual-stack socket (IPv6 and IPv4 on all addresses). One thread
// accepts; each connection is served on a thread of its own, up to HttpLimits::CONNECTIONS_LIMIT.
//
// Routes are added before start() and never change afterwards. The server runs until it is
// destroyed or its listening socket breaks: a transient accept failure (no descriptors left, a
// connection aborted before it was accepted, a signal) is waited out, any other failure stops
// the server for good and closes every connection. The destructor stops the server and joins
// all its threads.
class HttpServer {
public:
    // `serverHeader` is the value of every answer's "Server" header.
    explicit HttpServer(const QByteArray& serverHeader);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const QString& method, const QString& path, HttpHandler handler);

    // Binds and listens on `port` (0: any free port) and starts accepting. The error's text when
    // the socket cannot be made, bound or put into listening.
    std::optional<QString> start(quint16 port);

    // The port the listening socket is bound to; nothing once the server has stopped.
    std::optional<quint16> port() const;

    // Advertises the server's bound port by DNS-SD in `netService`; does nothing when the port
    // cannot be read. Returns at once; the outcome reaches `delegate` on the main thread.
    void publish(const QString& domain, const QString& type, const QString& name, ServicePublisher::Delegate delegate);
    const ServicePublisher* netService() const { return m_netService.get(); }

private:
    struct Worker {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished = false;
    };

    void acceptLoop();
    void serveConnection(int fd);
    // Joins and closes the connections that have ended. Called with m_lock held.
    void reapFinishedLocked();
    void stopConnections();

    HttpRouter m_router;
    QByteArray m_serverHeader;
    std::unique_ptr<ServicePublisher> m_netService;

    mutable std::mutex m_lock;
    // -1 once the server has stopped.
    int m_listenFd = -1;
    bool m_stopping = false;
    std::list<Worker> m_workers;
    std::thread m_acceptThread;
};
