#include "DescriptorLimit.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "ServerSockets.h"
#include "TestEnvironment.h"

#include <QDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QByteArray STATUS_REQUEST = "GET /status HTTP/1.1\r\n\r\n";
const QByteArray STATUS_BODY = "{\"status\":\"ready\"}";

// A server with a status route and a "/hold" route whose handler keeps the event loop until the
// test lets it go, so that clients can arrive together while the server looks away.
class HoldingServer {
public:
    explicit HoldingServer(const HttpServerLimits& limits = {}) : server("Test", {}, limits)
    {
        server.route("GET", "/status", [](const HttpRequest&) {
            return HttpResponse{.contentType = "application/json", .body = STATUS_BODY};
        });
        server.route("GET", "/hold", [this](const HttpRequest&) {
            std::unique_lock lock(m_lock);
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_holding; });
            return HttpResponse{.contentType = "text/plain", .body = "held"};
        });
        started = server.start(0).started;
        port = server.port().value_or(0);
    }

    ~HoldingServer() { release(); }

    bool waitUntilHolding()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 60s, [this] { return m_holding; });
    }

    void release()
    {
        std::lock_guard lock(m_lock);
        m_holding = false;
        m_changed.notify_all();
    }

    HttpServer server;
    bool started = false;
    quint16 port = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
};

// Descriptors the process holds open.
qsizetype openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

// The peer has every byte sent on `fd` in its receive queue.
bool allAcknowledged(int fd)
{
    int unacknowledged = -1;
    return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// At the connection limit, room is made for a waiting client only by closing a connection that
// holds no request: one whose request waits unread in its socket is served, not closed.
TEST(HttpDescriptors, ConnectionWithAnUnreadRequestIsNotIdle)
{
    HoldingServer fixture(HttpServerLimits{.connections = 1});
    ASSERT_TRUE(fixture.started);
    const int listening = ServerSockets::listeningSocket(fixture.port);
    ASSERT_GE(listening, 0);
    const int holder = HttpClient::connectLoopback(fixture.port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(HttpClient::sendAll(holder, "GET /hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(fixture.waitUntilHolding());

    // Two clients arrive together, their requests complete in their sockets before the server
    // accepts either.
    const int first = HttpClient::connectLoopback(fixture.port);
    const int second = HttpClient::connectLoopback(fixture.port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(HttpClient::sendAll(first, STATUS_REQUEST));
    ASSERT_TRUE(HttpClient::sendAll(second, STATUS_REQUEST));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] {
        return ServerSockets::acceptQueueLength(listening) == 2 && allAcknowledged(first) && allAcknowledged(second);
    }));
    fixture.release();

    EXPECT_EQ(HttpClient::bodyOf(HttpClient::readToClose(holder)), "held");
    EXPECT_EQ(HttpClient::bodyOf(HttpClient::readToClose(first)), STATUS_BODY);
    EXPECT_EQ(HttpClient::bodyOf(HttpClient::readToClose(second)), STATUS_BODY);
}

// accept(2) takes a descriptor before it looks for a client, so with descriptors gone it fails
// even when nobody waits. That must not cost the client accepted just before its answer.
TEST(HttpDescriptors, RunningOutWhileNobodyWaitsClosesNoClient)
{
    HoldingServer fixture;
    ASSERT_TRUE(fixture.started);
    // One client served first: the undefined-behaviour sanitizer needs a pipe the first time it
    // checks a type, which it could not make once the descriptors are gone.
    const qsizetype descriptorsBefore = openDescriptors();
    const int first = HttpClient::connectLoopback(fixture.port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(HttpClient::sendAll(first, STATUS_REQUEST));
    ASSERT_EQ(HttpClient::bodyOf(HttpClient::readToClose(first)), STATUS_BODY);
    // The server closes its end in its own time; no gap may open below the two left free.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return openDescriptors() == descriptorsBefore; }));
    // The client's socket and the server's end of it take the last two descriptors: the two
    // lowest free ones, once any gap below them is filled.
    DescriptorLimit limit;
    std::vector<int> fillers;
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (probe >= 0 && next >= 0 && next != probe + 1) {
        fillers.push_back(probe);
        probe = next;
        next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(probe, 0);
    ASSERT_GE(next, 0);
    ::close(probe);
    ::close(next);
    ASSERT_TRUE(limit.tighten(probe + 2));
    const int client = HttpClient::connectLoopback(fixture.port);
    ASSERT_EQ(client, probe);
    ASSERT_TRUE(HttpClient::sendAll(client, STATUS_REQUEST));
    const QByteArray answer = HttpClient::readToClose(client);
    limit.restore();
    for (const int filler : fillers)
        ::close(filler);
    EXPECT_EQ(HttpClient::bodyOf(answer), STATUS_BODY) << answer.toStdString();
}

} // namespace
