// The whole start of the front ends on the real port 8080, in a network namespace of their own.
#include "HttpClient.h"
#include "PipeClient.h"
#include "TestEnvironment.h"

#include "FileManager.h"
#include "LogColours.h"
#include "RecordingSolverView.h"
#include "SolverDelegate.h"
#include "WorkspacePaths.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString PIPE_FAILURE = QStringLiteral("Failed to create named pipe for interprocess communication");

class StartServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The start-up makes the workspace folder before the front ends start.
        ASSERT_TRUE(FILE_MANAGER().createDirectory(FOLDER(), nullptr));
        solver->setView(log.get());
    }

    void TearDown() override
    {
        stopListener();
        solver.reset();
        QCoreApplication::processEvents();
    }

    QString logText()
    {
        QCoreApplication::processEvents();
        return log->logText();
    }

    bool waitForLog(const QString& text)
    {
        return TestEnvironment::processEventsUntil([&] { return log->logText().contains(text); }, 60s);
    }

    QColor colorOfLine(const QString& line)
    {
        QCoreApplication::processEvents();
        for (const RecordingSolverView::LogLine& logged : log->logLines())
            if (logged.text == line)
                return logged.color;
        return {};
    }

    // Ends the listener the way a vanished workspace would: its next open fails.
    void stopListener()
    {
        if (!listenerStarted)
            return;
        ASSERT_TRUE(PipeClient::stopListener(FOLDER(), [this] { EXPECT_TRUE(waitForLog(PIPE_FAILURE)); }));
        EXPECT_EQ(colorOfLine(PIPE_FAILURE), RED());
        EXPECT_EQ(solver->statusSnapshot().status, "failed");
    }

    void start()
    {
        solver->startServer();
        listenerStarted = true;
        ASSERT_TRUE(waitForLog("IPC listener started"));
        // The pipes are made just after that line.
        ASSERT_TRUE(TestEnvironment::processEventsUntil(
            [this] { return QFile::exists(FOLDER() + "/request") && QFile::exists(FOLDER() + "/response"); }));
    }

    std::unique_ptr<RecordingSolverView> log = std::make_unique<RecordingSolverView>();
    std::unique_ptr<SolverDelegate> solver = std::make_unique<SolverDelegate>();
    bool listenerStarted = false;
};

TEST_F(StartServerTest, StartsTheHttpApiAndThePipes)
{
    start();
    ASSERT_TRUE(waitForLog("HTTP server started on port 8080"));
    EXPECT_EQ(colorOfLine("HTTP server started on port 8080"), GREEN());
    EXPECT_EQ(colorOfLine("IPC listener started"), GREEN());
    EXPECT_TRUE(solver->hasHttpServer());
    EXPECT_EQ(HttpClient::curl({"http://127.0.0.1:8080/api/status"}).output, "{\"status\":\"ready\"}");
    EXPECT_EQ(HttpClient::curl({"-g", "http://[::1]:8080/api/status"}).output, "{\"status\":\"ready\"}");
    // The pipes are served: the terminating line alone gets itself back.
    EXPECT_EQ(PipeClient::exchange(FOLDER(), "<<<EOF>>>\n"), "<<<EOF>>>\n");
}

TEST_F(StartServerTest, PortTakenStillStartsThePipes)
{
    const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Connections of earlier tests may linger in TIME-WAIT on the port.
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(8080);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(blocker, 1), 0);

    start();
    const QString text = logText();
    EXPECT_TRUE(text.startsWith("Can't start HTTP server\nIPC listener started\n")) << text.toStdString();
    EXPECT_EQ(colorOfLine("Can't start HTTP server"), RED());
    // Only a started server is advertised: none is kept, so no advertisement can report later.
    EXPECT_FALSE(solver->hasHttpServer());
    EXPECT_FALSE(logText().contains("Bonjour"));
    ::close(blocker);
}

// Starts every thread but the one of `role`, which fails as when the system has no thread left.
SolverDelegate::ThreadStarter failingFor(SolverDelegate::ThreadRole role)
{
    return [role](SolverDelegate::ThreadRole started, std::function<void()> work) {
        if (started == role)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(work));
    };
}

// A front end whose thread cannot be started fails alone, in red; the start-up goes on and the
// other front end serves.
TEST_F(StartServerTest, AnHttpThreadThatCannotStartLeavesThePipesServing)
{
    solver->setThreadStarter(failingFor(SolverDelegate::ThreadRole::HttpServer));
    start();
    EXPECT_TRUE(logText().startsWith("Can't start HTTP server\nIPC listener started\n")) << logText().toStdString();
    EXPECT_EQ(colorOfLine("Can't start HTTP server"), RED());
    EXPECT_FALSE(solver->hasHttpServer());
    EXPECT_NE(HttpClient::curl({"http://127.0.0.1:8080/api/status"}).output, "{\"status\":\"ready\"}");
    EXPECT_EQ(PipeClient::exchange(FOLDER(), "<<<EOF>>>\n"), "<<<EOF>>>\n");
}

TEST_F(StartServerTest, APipeThreadThatCannotStartLeavesTheHttpApiServing)
{
    solver->setThreadStarter(failingFor(SolverDelegate::ThreadRole::PipeListener));
    solver->startServer();
    ASSERT_TRUE(waitForLog("HTTP server started on port 8080"));
    ASSERT_TRUE(waitForLog("Can't start IPC listener ("));
    for (const RecordingSolverView::LogLine& line : log->logLines()) {
        if (line.text.startsWith("Can't start IPC listener (")) {
            EXPECT_EQ(line.color, RED());
        }
    }
    EXPECT_FALSE(logText().contains("IPC listener started"));
    EXPECT_EQ(HttpClient::curl({"http://127.0.0.1:8080/api/status"}).output, "{\"status\":\"ready\"}");
    EXPECT_FALSE(QFile::exists(FOLDER() + "/request"));
}

} // namespace
