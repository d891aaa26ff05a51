// The whole start of the front ends on the real port 8080, in a network namespace of their own.
#include "HttpClient.h"
#include "PipeClient.h"
#include "TestEnvironment.h"

#include "Constants.h"
#include "RecordingSolverView.h"
#include "SolverDelegate.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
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
        return TestEnvironment::processEventsUntil([&] { return log->logText().contains(text); }, 10s);
    }

    QColor colorOfLine(const QString& line)
    {
        QCoreApplication::processEvents();
        for (const RecordingSolverView::LogLine& logged : log->logLines())
            if (logged.text == line)
                return logged.color;
        return {};
    }

    QByteArray pipePath(const char* name) const { return QFile::encodeName(FOLDER() + "/" + name); }

    // A client in the shell, as a user would write one.
    QByteArray shellClient(const QByteArray& request)
    {
        QProcess shell;
        shell.setWorkingDirectory(FOLDER());
        shell.start("sh", {"-c", "printf '%s' \"$1\" > request & cat response", "client", QString::fromUtf8(request)});
        shell.waitForFinished(20000);
        return shell.readAllStandardOutput();
    }

    // Ends the listener the way a vanished workspace would: its next open fails.
    void stopListener()
    {
        if (!listenerStarted)
            return;
        int request = -1;
        for (int tries = 0; request < 0 && tries < 500; ++tries) {
            request = ::open(pipePath("request").constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (request < 0)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(request, 0);
        const int response = ::open(pipePath("response").constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::unlink(pipePath("request").constData());
        ::unlink(pipePath("response").constData());
        ::close(request);
        EXPECT_TRUE(waitForLog(PIPE_FAILURE));
        ::close(response);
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
    EXPECT_EQ(HttpClient::curl({"http://127.0.0.1:8080/api/status"}).output, "{\"status\":\"ready\"}");
    EXPECT_EQ(HttpClient::curl({"-g", "http://[::1]:8080/api/status"}).output, "{\"status\":\"ready\"}");

    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* name : {"request", "response"}) {
        struct stat info {};
        ASSERT_EQ(::stat(pipePath(name).constData(), &info), 0) << name;
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }

    // The terminating line alone, and a request cut short: the solver stays free.
    EXPECT_EQ(shellClient("<<<EOF>>>\n"), "<<<EOF>>>\n");
    EXPECT_EQ(shellClient("wcsinfo\nsome.wcs\n"), "");
    EXPECT_EQ(solver->statusSnapshot().status, "ready");
    EXPECT_FALSE(logText().contains("Processing IPC request\nProcessing"));

    // Busy: the two-line refusal, the request unread, nothing logged.
    ASSERT_TRUE(solver->claim("\nProcessing manual request"));
    const QString before = logText();
    EXPECT_EQ(shellClient("wcsinfo\nx.wcs\n<<<EOF>>>\n"), "message: Solver is busy\n<<<EOF>>>\n");
    EXPECT_EQ(logText(), before);
    solver->releaseClaim();
}

// Pipe requests through the listener, each with the reply, the program's own result line (when
// the case fixes one) and the final status it must give.
struct PipeCase {
    const char* name;
    QByteArray request;
    const char* replyPattern;
    QString resultLine;
    QString status;
    const char* messagePattern;
};

bool matches(const QString& text, const char* pattern)
{
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::DotMatchesEverythingOption)
        .match(text)
        .hasMatch();
}

TEST_F(StartServerTest, PipeRequestsRunTheNamedProgram)
{
    const char* const DONE = "^Done in \\d+\\.\\d+ seconds$";
    const PipeCase cases[] = {
        // A program the application does not carry: no output, the failure in the log and status.
        {"unknown program", "/usr/local/bin/nosuchprogram\n\n<<<EOF>>>\n", "^<<<EOF>>>\n$", {}, "failed",
         "^Failed to execute nosuchprogram$"},
        {"exit 1", "noctiplex-test-tool\nexit\n1\n<<<EOF>>>\n", "^exiting with 1\n<<<EOF>>>\n$",
         "noctiplex-test-tool terminated (status 1)", "failed", "^Failed to execute noctiplex-test-tool$"},
        {"a suite program failing", "/usr/bin/wcsinfo\n/nonexistent.wcs\n<<<EOF>>>\n",
         "failed to read WCS header from file /nonexistent.wcs[^\n]*\n<<<EOF>>>\n$",
         "wcsinfo terminated (status 255)", "failed", "^Failed to execute wcsinfo$"},
        // An empty line is an empty argument; a terminating line with a blank after it is an argument.
        {"empty and look-alike arguments", "noctiplex-test-tool\nargs\n\n<<<EOF>>> \nlast\n<<<EOF>>>\n",
         "^\\[\\]\n\\[<<<EOF>>> \\]\n\\[last\\]\n<<<EOF>>>\n$", "noctiplex-test-tool done", "done", DONE},
    };
    start();
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString reply = QString::fromUtf8(PipeClient::exchange(FOLDER(), c.request));
        EXPECT_TRUE(matches(reply, c.replyPattern)) << reply.toStdString();
        const StatusSnapshot state = solver->statusSnapshot();
        EXPECT_EQ(state.status, c.status);
        EXPECT_TRUE(matches(state.message, c.messagePattern)) << state.message.toStdString();
        // The tool runner's line comes just before the final report.
        ASSERT_TRUE(waitForLog(state.message));
        const QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.last(), state.message);
        EXPECT_EQ(colorOfLine(state.message), c.status == "done" ? GREEN() : RED());
        if (!c.resultLine.isEmpty()) {
            EXPECT_EQ(lines[lines.size() - 2], c.resultLine);
        }
    }
}

// Abort from the window ends a pipe job's program; the reply still ends with its terminating line.
TEST_F(StartServerTest, AbortEndsThePipeJob)
{
    start();
    PipeClient client(FOLDER());
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send("noctiplex-test-tool\nwait\n<<<EOF>>>\n"));
    EXPECT_EQ(client.readLine(), "waiting\n");
    solver->abort();
    EXPECT_EQ(client.readAll(), "<<<EOF>>>\n");
    EXPECT_EQ(solver->statusSnapshot().status, "failed");
    EXPECT_EQ(solver->statusSnapshot().message, "Failed to execute noctiplex-test-tool");
    ASSERT_TRUE(waitForLog("Failed to execute noctiplex-test-tool"));
    EXPECT_TRUE(logText().endsWith("noctiplex-test-tool aborted\nFailed to execute noctiplex-test-tool\n"))
        << logText().toStdString();
}

// A client that stops reading while the program still writes far more than a pipe holds: the
// program runs to its end, the job is done, and the listener serves the next client.
TEST_F(StartServerTest, ReaderThatLeavesEarlyEndsNothing)
{
    constexpr int LINES = 100;
    const QByteArray longLine(2000, 'x');
    start();
    {
        PipeClient client(FOLDER());
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(client.send("noctiplex-test-tool\nflood\n" + longLine + "\n" + QByteArray::number(LINES) +
                                "\n<<<EOF>>>\n"));
        EXPECT_EQ(client.readLine(), longLine + "\n");
        client.closeResponse();
    }
    ASSERT_TRUE(waitForLog("noctiplex-test-tool done"));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return solver->statusSnapshot().status == "done"; }));
    EXPECT_EQ(logText().split(QLatin1Char('\n')).count(QString::fromLatin1(longLine)), LINES);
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
    TestEnvironment::processEventsUntil([] { return false; }, 300ms);
    EXPECT_FALSE(logText().contains("Bonjour"));
    ::close(blocker);
}

} // namespace
