// The named-pipe listener alone, on FIFOs in a scratch folder, with stand-in programs.
#include "PipeClient.h"
#include "SolverTestWindow.h"
#include "TestEnvironment.h"

#include "LogColours.h"
#include "PipeListener.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString PIPE_FAILURE = QStringLiteral("Failed to create named pipe for interprocess communication");
// Short enough for a test, long enough for a client that does not stall.
constexpr PipeDeadlines DEADLINES{.request = 1000ms, .replyStall = 500ms};
constexpr auto REPLY_WAIT = 10s;

class PipeListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The programs run in the workspace folder.
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        ASSERT_TRUE(QDir().mkpath(folder));
        listener = std::thread([this] { PipeListener(ui.solver, folder, DEADLINES).run(); });
        ASSERT_TRUE(TestEnvironment::processEventsUntil(
            [this] { return QFile::exists(folder + "/request") && QFile::exists(folder + "/response"); }));
        ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return logText().contains("IPC listener started"); }));
    }

    void TearDown() override
    {
        EXPECT_TRUE(PipeClient::stopListener(folder, [this] {
            EXPECT_TRUE(TestEnvironment::processEventsUntil([this] { return logText().contains(PIPE_FAILURE); }));
        }));
        listener.join();
        SolverTestWindow::flushMainQueue();
    }

    QString logText() const { return ui.logText(); }
    bool waitForLog(const QString& text) const
    {
        return TestEnvironment::processEventsUntil([&] { return logText().contains(text); });
    }
    QColor colorOfLine(const QString& text) const
    {
        SolverTestWindow::flushMainQueue();
        for (const SolverTestWindow::LogLine& line : ui.logLines())
            if (line.text == text)
                return line.color;
        return {};
    }
    QString status() const { return ui.solver.statusSnapshot().status; }

    // A client in the shell, as a user would write one.
    QByteArray shellClient(const QByteArray& request)
    {
        QProcess shell;
        shell.setWorkingDirectory(folder);
        shell.start("sh", {"-c", "printf '%s' \"$1\" > request & cat response", "client", QString::fromUtf8(request)});
        shell.waitForFinished(20000);
        return shell.readAllStandardOutput();
    }

    // A whole exchange whose reply must end in time; absent when it does not.
    std::optional<QByteArray> exchange(const QByteArray& request)
    {
        PipeClient client(folder);
        if (!client.isOpen() || !client.send(request))
            return std::nullopt;
        return client.readAll(REPLY_WAIT);
    }

    SolverTestWindow ui;
    const QString folder = TestEnvironment::root() + "/pipes";
    std::thread listener;
};

TEST_F(PipeListenerTest, MakesThePipesAndAnswersWithoutAProgram)
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* name : {"request", "response"}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder + "/" + name).constData(), &info), 0) << name;
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
    EXPECT_EQ(ui.logLines().front().color, GREEN());

    // The terminating line alone, and a request cut short: the solver stays free.
    EXPECT_EQ(shellClient("<<<EOF>>>\n"), "<<<EOF>>>\n");
    EXPECT_EQ(shellClient("wcsinfo\nsome.wcs\n"), "");
    EXPECT_EQ(status(), "ready");
    EXPECT_FALSE(logText().contains("Processing IPC request\nProcessing"));

    // Busy: the two-line refusal, the request unread, nothing logged.
    ASSERT_TRUE(ui.solver.claim("\nProcessing manual request"));
    SolverTestWindow::flushMainQueue();
    const QString before = logText();
    EXPECT_EQ(shellClient("wcsinfo\nx.wcs\n<<<EOF>>>\n"), "message: Solver is busy\n<<<EOF>>>\n");
    SolverTestWindow::flushMainQueue();
    EXPECT_EQ(logText(), before);
    ui.solver.releaseClaim();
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

TEST_F(PipeListenerTest, PipeRequestsRunTheNamedProgram)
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
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString reply = QString::fromUtf8(PipeClient::exchange(folder, c.request));
        EXPECT_TRUE(matches(reply, c.replyPattern)) << reply.toStdString();
        const StatusSnapshot state = ui.solver.statusSnapshot();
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
TEST_F(PipeListenerTest, AbortEndsThePipeJob)
{
    PipeClient client(folder);
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send("noctiplex-test-tool\nwait\n<<<EOF>>>\n"));
    EXPECT_EQ(client.readLine(), "waiting\n");
    ui.solver.abort();
    EXPECT_EQ(client.readAll(), "<<<EOF>>>\n");
    EXPECT_EQ(ui.solver.statusSnapshot().status, "failed");
    EXPECT_EQ(ui.solver.statusSnapshot().message, "Failed to execute noctiplex-test-tool");
    ASSERT_TRUE(waitForLog("Failed to execute noctiplex-test-tool"));
    EXPECT_TRUE(logText().endsWith("noctiplex-test-tool aborted\nFailed to execute noctiplex-test-tool\n"))
        << logText().toStdString();
}

// A client that stops reading while the program still writes far more than a pipe holds: the
// program runs to its end, the job is done, and the listener serves the next client.
TEST_F(PipeListenerTest, ReaderThatLeavesEarlyEndsNothing)
{
    constexpr int LINES = 100;
    const QByteArray longLine(2000, 'x');
    {
        PipeClient client(folder);
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(client.send("noctiplex-test-tool\nflood\n" + longLine + "\n" + QByteArray::number(LINES) +
                                "\n<<<EOF>>>\n"));
        EXPECT_EQ(client.readLine(), longLine + "\n");
        client.closeResponse();
    }
    ASSERT_TRUE(waitForLog("noctiplex-test-tool done"));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return ui.solver.statusSnapshot().status == "done"; }));
    EXPECT_EQ(logText().split(QLatin1Char('\n')).count(QString::fromLatin1(longLine)), LINES);
    EXPECT_EQ(PipeClient::exchange(folder, "<<<EOF>>>\n"), "<<<EOF>>>\n");
}

// Clients that stall, flood or leave bytes behind. After each, the next client is served.
struct ClientFault {
    const char* name;
    QByteArray request;    // written at once; the client keeps the request end open
    bool readsReply;       // else it holds the response pipe open without reading
    QByteArray reply;      // when it reads: the whole reply, ended in time
    const char* status;    // once the exchange is over; none: as before it, the claim given back
    bool solverBusy;       // another front end holds the solver meanwhile
};

TEST_F(PipeListenerTest, ClientFaultsNeitherHoldTheSolverNorReachTheNextExchange)
{
    constexpr qsizetype LONGEST_LINE = 64 * 1024;
    const QByteArray tool = "noctiplex-test-tool\n";
    QByteArray beyondTotal = tool + "args\n";
    for (int i = 0; i < 40; ++i)
        beyondTotal += QByteArray(60000, 'y') + "\n";
    const ClientFault faults[] = {
        {"reply nobody reads", tool + "flood\n" + QByteArray(2000, 'x') + "\n100\n<<<EOF>>>\n", false, {}, "done",
         false},
        {"request that stops halfway", tool + "print\nhal", true, "", nullptr, false},
        {"client that sends nothing", "", true, "", nullptr, false},
        {"bytes after the terminating line", tool + "print\nfirst\n<<<EOF>>>\n" + tool + "print\nsecond\n<<<EOF>>>\n",
         true, "first\n<<<EOF>>>\n", "done", false},
        {"refused request left in the pipe", tool + "print\nrefused\n<<<EOF>>>\n", true,
         "message: Solver is busy\n<<<EOF>>>\n", nullptr, true},
        {"longest request line", tool + "args\n" + QByteArray(LONGEST_LINE, 'x') + "\n<<<EOF>>>\n", true,
         "[" + QByteArray(LONGEST_LINE, 'x') + "]\n<<<EOF>>>\n", "done", false},
        {"over-long request line", tool + "args\n" + QByteArray(LONGEST_LINE + 1, 'x') + "\n<<<EOF>>>\n", true, "",
         nullptr, false},
        {"request beyond what a program can take", beyondTotal + "<<<EOF>>>\n", true, "", nullptr, false},
    };
    for (const ClientFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const QString before = status();
        if (fault.solverBusy) {
            ASSERT_TRUE(ui.solver.claim("\nProcessing manual request"));
        }
        {
            PipeClient client(folder);
            ASSERT_TRUE(client.isOpen());
            // A request larger than the pipe holds is written while the listener reads it.
            std::thread writer([&] { client.write(fault.request); });
            if (fault.readsReply) {
                EXPECT_EQ(client.readAll(REPLY_WAIT), std::optional<QByteArray>(fault.reply));
            } else {
                EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return status() == fault.status; }, REPLY_WAIT));
            }
            writer.join();
            if (fault.solverBusy)
                ui.solver.releaseClaim();
            EXPECT_EQ(status(), fault.status ? QString::fromLatin1(fault.status) : before);
            // The client still holds the request pipe for a moment, as a slow one would.
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(exchange(tool + "print\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
        EXPECT_EQ(status(), "done");
    }
}

// A client that writes its request and leaves without opening the response pipe, as
// `echo ... > request` does: its request never runs, and the next client gets its own reply.
TEST_F(PipeListenerTest, RequestOfAClientThatNeverReadsIsDropped)
{
    const QString before = status();
    const int request = ::open(QFile::encodeName(folder + "/request").constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(request, 0);
    const QByteArray abandoned = "noctiplex-test-tool\nprint\nabandoned\n<<<EOF>>>\n";
    EXPECT_EQ(::write(request, abandoned.constData(), abandoned.size()), abandoned.size());
    ::close(request);
    // Long enough for the listener to give up on a reader of its reply.
    std::this_thread::sleep_for(DEADLINES.request * 2);
    EXPECT_EQ(status(), before);

    EXPECT_EQ(exchange("noctiplex-test-tool\nprint\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
    EXPECT_EQ(status(), "done");
    SolverTestWindow::flushMainQueue();
    EXPECT_FALSE(logText().contains("abandoned"));
}

// A client that sends its request a line at a time, each line soon after the last but the whole
// too slowly: the solver is free again before its terminating line comes, which then runs nothing.
TEST_F(PipeListenerTest, RequestThatTricklesInDoesNotHoldTheSolver)
{
    const QString before = status();
    const QByteArrayList lines = {"noctiplex-test-tool\n", "print\n", "slow\n", "slower\n", "<<<EOF>>>\n"};
    {
        PipeClient client(folder);
        ASSERT_TRUE(client.isOpen());
        // It holds the request end alone: the listener, once it has given up on this request,
        // finds no reader for a reply and does not pair with the client again.
        client.closeResponse();
        for (const QByteArray& line : lines) {
            if (&line != &lines.first())
                std::this_thread::sleep_for(DEADLINES.request * 6 / 10);
            if (&line == &lines.last()) {
                EXPECT_EQ(status(), before);
            }
            ASSERT_TRUE(client.write(line));
        }
    }
    // Long enough for the listener to give up on a reader and drop what the client left.
    std::this_thread::sleep_for(DEADLINES.request * 2);
    EXPECT_EQ(exchange("noctiplex-test-tool\nprint\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
    SolverTestWindow::flushMainQueue();
    EXPECT_FALSE(logText().contains("slower"));
}

} // namespace
