#include "SolverDelegate.h"

#include "HttpApi.h"
#include "HttpServer.h"
#include "LogColours.h"
#include "PipeListener.h"
#include "WorkspacePaths.h"

#include <QPointer>

#include <system_error>

namespace {

constexpr quint16 HTTP_PORT = 8080;
const QByteArray SERVER_HEADER = QByteArrayLiteral("Noctiplex " NOCTIPLEX_VERSION);

} // namespace

void SolverDelegate::startServer()
{
    auto server = std::make_unique<HttpServer>(SERVER_HEADER);
    HttpApi::addRoutes(*server, *this);
    const auto startHttpThread = [this](std::function<void()> work) {
        return m_startThread(ThreadRole::HttpServer, std::move(work));
    };
    if (!server->start(HTTP_PORT, startHttpThread).started) {
        append(QStringLiteral("Can't start HTTP server"), RED());
    } else {
        // The publisher's messages are queued to the main thread, so one can arrive after the
        // controller, and with it the server, has gone.
        const QPointer<SolverDelegate> self(this);
        server->publish(QString(), QStringLiteral("_noctiplex._tcp"), QStringLiteral("Noctiplex"),
                        {.didPublish = [self] {
                             if (self)
                                 self->netServiceDidPublish();
                         },
                         .didNotPublish = [self](const ServicePublisher::ErrorMap& errors) {
                             if (self)
                                 self->netServiceDidNotPublish(errors);
                         }});
        if (const std::optional<quint16> port = server->port())
            append(QStringLiteral("HTTP server started on port %1").arg(*port), GREEN());
        else
            append(QStringLiteral("Can't start HTTP server"), RED());
        m_httpServer = std::move(server);
    }
    // The start-up runs in a Qt slot, which no exception may leave: a listener that cannot have
    // its thread fails alone.
    const QString folder = FOLDER();
    try {
        m_startThread(ThreadRole::PipeListener, [this, folder] { PipeListener(*this, folder).run(); }).detach();
    } catch (const std::system_error& error) {
        append(QStringLiteral("Can't start IPC listener (%1)").arg(QString::fromLocal8Bit(error.what())), RED());
    }
}
