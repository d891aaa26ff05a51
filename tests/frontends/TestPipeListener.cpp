// The named-pipe listener alone, on FIFOs in a scratch folder, with stand-in programs.
#include "PipeClient.h"
#include "SolverTestWindow.h"
#include "TestEnvironment.h"

#include "LogColours.h"
#include "Paths.h"
#include "PipeListener.h"
#include "PipeRequest.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString PIPE_FAILURE = QStringLiteral("Failed to create named pipe for interprocess communication");
// Short enough for a test, long enough for a client that opens both pipes before it writes and
// does not stall.
constexpr PipeDeadlines DEADLINES{.request = 1000ms, .replyStall = 500ms, .grace = 500ms};
// A ceiling for a reply that must end: far beyond the deadlines that end it.
constexpr auto REPLY_WAIT = 60s;

struct stat statOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_ino = 0;
    return info;
}

bool isStopped(pid_t process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // The state follows the command's closing parenthesis.
    const QByteArray fields = stat.readAll();
    return fields.mid(fields.lastIndexOf(')') + 2, 1) == "T";
}

// True when a descriptor of this process is open on the file.
bool processHolds(ino_t file)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System))
        if (statOf(descriptors.filePath(fd)).st_ino == file)
            return true;
    return false;
}

// True when the listener holds no pipe of an exchange: it waits for the next client on the
// FIFOs that now carry the names. It keeps the reading end of the FIFO named "request" only; an
// exchange's ends are a reading end of an earlier "request" and a writing end of "response".
// The test's own clients hold the other ends.
bool listenerWaitsForAClient(const QString& folder)
{
    const ino_t current = statOf(folder + "/request").st_ino;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        const bool request = target.startsWith(folder + "/request");
        if (!request && !target.startsWith(folder + "/response"))
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue; // closed meanwhile
        const QRegularExpressionMatch flags = QRegularExpression(QStringLiteral("flags:\\s*([0-7]+)")).match(info.readAll());
        const int mode = flags.captured(1).toInt(nullptr, 8) & O_ACCMODE;
        if (!request && mode == O_WRONLY)
            return false;
        if (request && mode == O_RDONLY && statOf(descriptors.filePath(fd)).st_ino != current)
            return false;
    }
    return true;
}

class PipeListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The programs run in the workspace folder.
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        ASSERT_TRUE(QDir().mkpath(folder));
        ui.solver.setToolFolder(QStringLiteral(NOCTIPLEX_STAND_INS_DIR));
        listener = std::thread([this] { PipeListener(ui.solver, folder, deadlines()).run(); });
        ASSERT_TRUE(TestEnvironment::processEventsUntil(
            [this] { return QFile::exists(folder + "/request") && QFile::exists(folder + "/response"); }));
        ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return logText().contains("IPC listener started"); }));
    }

    virtual PipeDeadlines deadlines() const { return DEADLINES; }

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
    // Until the listener has ended its exchange; the test's clients must be closed.
    bool waitUntilIdle() const
    {
        return TestEnvironment::processEventsUntil([this] { return listenerWaitsForAClient(folder); }, 60s);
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

// A client in the shell, as a user would write one; `script` reads the request from "$1". In a
// process group of its own, so that a client that hangs leaves no `cat` behind to take the next
// client's reply.
QByteArray shellClient(const QString& folder, const char* script, const QByteArray& request)
{
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.setChildProcessModifier([] { ::setpgid(0, 0); });
    shell.start("bash", {"-c", script, "client", QString::fromUtf8(request)});
    if (!shell.waitForFinished(60000) && shell.processId() > 0) {
        ::kill(-static_cast<pid_t>(shell.processId()), SIGKILL);
        shell.waitForFinished();
        return "(no reply within 60 s)";
    }
    return shell.readAllStandardOutput();
}

// Clients in the shell as the README shows them: `printf … > request & cat response`.
class PipeShellClientTest : public PipeListenerTest {
protected:
    // The shell starts `cat` beside the writer; on a busy machine it may open the response pipe
    // well after the request is written, so the grace for it is far beyond any such delay.
    PipeDeadlines deadlines() const override { return {.request = 60s, .replyStall = 60s, .grace = 60s}; }

    QByteArray shellClient(const QByteArray& request)
    {
        return ::shellClient(folder, "printf '%s' \"$1\" > request & cat response", request);
    }
};

TEST_F(PipeShellClientTest, MakesThePipesAndAnswersWithoutAProgram)
{
    for (const char* name : {"request", "response"}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder + "/" + name).constData(), &info), 0) << name;
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600);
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
        // After the grace it counts as a reader with no request.
        {"client that sends nothing", "", true, "<<<EOF>>>\n", nullptr, false},
        {"bytes after the terminating line", tool + "print\nfirst\n<<<EOF>>>\n" + tool + "print\nsecond\n<<<EOF>>>\n",
         true, "first\n<<<EOF>>>\n", "done", false},
        {"refused request left in the pipe", tool + "print\nrefused\n<<<EOF>>>\n", true,
         "message: Solver is busy\n<<<EOF>>>\n", nullptr, true},
        {"longest request line", tool + "args\n" + QByteArray(LONGEST_LINE, 'x') + "\n<<<EOF>>>\n", true,
         "[" + QByteArray(LONGEST_LINE, 'x') + "]\n<<<EOF>>>\n", "done", false},
        {"over-long request line", tool + "args\n" + QByteArray(LONGEST_LINE + 1, 'x') + "\n<<<EOF>>>\n", true, "",
         nullptr, false},
        {"request beyond what a program can take", beyondTotal + "<<<EOF>>>\n", true, "", nullptr, false},
        // Cut short at the NUL byte, the argument would reach the program as another one.
        {"NUL byte in a line", tool + "print\n" + QByteArray("a\0b", 3) + "\n<<<EOF>>>\n", true, "", nullptr, false},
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
        }
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(exchange(tool + "print\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
        EXPECT_EQ(status(), "done");
    }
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
            // Once the listener has given up on it, what the client still sends is refused.
            if (!client.write(line))
                break;
        }
    }
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(exchange("noctiplex-test-tool\nprint\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
    SolverTestWindow::flushMainQueue();
    EXPECT_FALSE(logText().contains("slower"));
}

// Clients that leave bytes behind, in either pipe: the next client still gets its own reply
// alone, and nothing they left runs.
class PipeClientFaultTest : public PipeListenerTest {
protected:
    // A request deadline far beyond any step of the test; the other limits short.
    PipeDeadlines deadlines() const override { return {.request = 60s, .replyStall = 500ms, .grace = 1000ms}; }

    // The next client, once the listener waits for it: its own reply, and nothing left runs.
    void expectTheNextClientServedAlone(const char* leftover)
    {
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(exchange(TOOL + "print\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
        EXPECT_EQ(status(), "done");
        SolverTestWindow::flushMainQueue();
        EXPECT_FALSE(logText().contains(QLatin1String(leftover))) << logText().toStdString();
    }

    const QByteArray TOOL = "noctiplex-test-tool\n";
};

TEST_F(PipeClientFaultTest, AReplyLeftUnreadNeverReachesTheNextClient)
{
    PipeClient client(folder);
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send(TOOL + "print\nunread\n<<<EOF>>>\n"));
    // The client keeps the response pipe open and never reads it.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return status() == "done"; }, 60s));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(exchange(TOOL + "print\nnext\n<<<EOF>>>\n"), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
}

TEST_F(PipeClientFaultTest, ASecondRequestInOneOpeningNeverRuns)
{
    {
        PipeClient client(folder);
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(client.write(TOOL + "print\nfirst\n<<<EOF>>>\n"));
        EXPECT_EQ(client.readAll(), std::optional<QByteArray>("first\n<<<EOF>>>\n"));
        // The same opening of the request pipe sends a second request (the listener may have let
        // go of it already) and waits for its reply on a fresh opening of the response pipe.
        client.write(TOOL + "print\nsecond\n<<<EOF>>>\n");
        PipeClient reader = PipeClient::readerOnly(folder);
        client.closeRequest();
        EXPECT_EQ(reader.readAll(), std::optional<QByteArray>("<<<EOF>>>\n"));
    }
    expectTheNextClientServedAlone("print second");
}

TEST_F(PipeClientFaultTest, TheTailOfACutOffRequestNeverRuns)
{
    {
        PipeClient client(folder);
        ASSERT_TRUE(client.isOpen());
        std::thread writer([&] {
            client.write(TOOL + "args\n" + QByteArray(64 * 1024 + 1, 'x') + "\n" + TOOL + "print\ntail\n<<<EOF>>>\n");
        });
        // The client keeps the request pipe open; the response pipe closes without a reply at once.
        EXPECT_EQ(client.readAll(60s), std::optional<QByteArray>(""));
        writer.join();
    }
    expectTheNextClientServedAlone("print tail");
}

// A client that writes its request and leaves without opening the response pipe, as
// `echo ... > request` does: its request never runs, and the next client gets its own reply.
TEST_F(PipeClientFaultTest, RequestOfAClientThatNeverReadsIsDropped)
{
    const QByteArray path = QFile::encodeName(folder + "/request");
    const ino_t abandonedFifo = statOf(folder + "/request").st_ino;
    const int request = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(request, 0);
    const QByteArray abandoned = TOOL + "print\nabandoned\n<<<EOF>>>\n";
    EXPECT_EQ(::write(request, abandoned.constData(), abandoned.size()), abandoned.size());
    ::close(request);
    // Nobody opens the response pipe: the listener drops the request, and its FIFO, once its
    // grace is over.
    EXPECT_TRUE(
        TestEnvironment::processEventsUntil([&] { return statOf(folder + "/request").st_ino != abandonedFifo; }));
    expectTheNextClientServedAlone("print abandoned");
}

// A program beside the app's binary that is not one of the solver suite's: this test binary.
TEST_F(PipeClientFaultTest, OnlyTheSuitesProgramsRun)
{
    ui.solver.setToolFolder(Paths::solverSuiteFolder());
    const QString beside = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).fileName();
    ASSERT_TRUE(QFileInfo(TestEnvironment::binaryDir() + "/" + beside).isExecutable());
    for (const QString& name : {beside, QStringLiteral("noctiplex"), QStringLiteral("noctiplex-test-env")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(exchange(name.toUtf8() + "\n--gtest_list_tests\n<<<EOF>>>\n"), std::optional<QByteArray>("<<<EOF>>>\n"));
        EXPECT_EQ(ui.solver.statusSnapshot().message, "Failed to execute " + name);
    }
}

// A request that comes in faster than the listener would ever read it byte by byte, without end:
// the request deadline holds, the response closes, and what the client still sends is refused.
TEST_F(PipeListenerTest, TheRequestDeadlineHoldsWhateverArrives)
{
    constexpr qsizetype CHUNK = 32 * 1024;
    constexpr qsizetype FLOOD = 60 * CHUNK; // under the size limit of a request
    constexpr auto PACE = 50ms;             // about three times the deadline for the whole flood
    const QString before = status();
    // Before the client opens the request pipe, and with it the listener's deadline starts.
    const auto start = std::chrono::steady_clock::now();
    PipeClient client(folder);
    ASSERT_TRUE(client.isOpen());
    std::atomic<bool> allWritten = false;
    std::thread flood([&] {
        bool written = client.write("noctiplex-test-tool\nargs\n");
        for (qsizetype sent = 0; written && sent < FLOOD; sent += CHUNK) {
            written = client.write(QByteArray(CHUNK - 1, 'f') + "\n");
            std::this_thread::sleep_for(PACE);
        }
        allWritten = written;
    });
    EXPECT_EQ(client.readAll(60s), std::optional<QByteArray>(""));
    const auto cutOff = std::chrono::steady_clock::now() - start;
    flood.join();
    EXPECT_GE(cutOff, DEADLINES.request);
    EXPECT_FALSE(allWritten);
    EXPECT_EQ(status(), before);
}

// The next client arrives while the previous exchange is at some stage, with the listener's own
// deadlines: it gets exactly its own reply, read up to its terminating line, and the previous
// client keeps what it left to itself.
class PipeNextClientTest : public PipeListenerTest {
protected:
    PipeDeadlines deadlines() const override { return {}; }

public:
    // For the stages of the table.
    using PipeListenerTest::folder;

    // The next client opens both pipes and sends its request; it reads later.
    void nextClientArrives()
    {
        next.emplace(folder);
        ASSERT_TRUE(next->isOpen());
        ASSERT_TRUE(next->write(TOOL + "print\nnext\n<<<EOF>>>\n"));
    }
    void expectNextClientServed()
    {
        ASSERT_TRUE(next);
        EXPECT_EQ(next->readReply(), std::optional<QByteArray>("next\n<<<EOF>>>\n"));
        next.reset();
    }
    // Jobs that have made their final report so far.
    qsizetype jobsEnded() const { return logText().count(QStringLiteral("Done in ")); }
    bool waitForJobsEnded(qsizetype count, std::chrono::milliseconds timeout = 60s) const
    {
        return TestEnvironment::processEventsUntil([&] { return jobsEnded() >= count; }, timeout);
    }

    const QByteArray TOOL = "noctiplex-test-tool\n";
    // Far more than a pipe holds.
    const QByteArray FLOOD = TOOL + "flood\n" + QByteArray(2000, 'a') + "\n100\n<<<EOF>>>\n";
    std::optional<PipeClient> next;
};

struct ExchangeStage {
    const char* name;
    // Brings a client to the stage, calls nextClientArrives() there and expectNextClientServed()
    // once the next client may be served.
    std::function<void(PipeNextClientTest&)> run;
};

TEST_F(PipeNextClientTest, TheNextClientGetsItsOwnReplyWhateverStageThePreviousExchangeIsAt)
{
    const ExchangeStage stages[] = {
        {"program running",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             ASSERT_TRUE(client.write(t.TOOL + "stop\n<<<EOF>>>\n"));
             const pid_t program = client.readLine().trimmed().toInt();
             ASSERT_GT(program, 0);
             // Once it has stopped itself, else the signal to go on would come before the stop.
             ASSERT_TRUE(TestEnvironment::processEventsUntil([program] { return isStopped(program); }));
             t.nextClientArrives();
             ::kill(program, SIGCONT);
             EXPECT_EQ(client.readReply(), std::optional<QByteArray>("resumed\n<<<EOF>>>\n"));
             t.expectNextClientServed();
         }},
        {"terminator written but pipes still open",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             ASSERT_TRUE(client.write(t.TOOL + "print\nfirst\n<<<EOF>>>\n"));
             EXPECT_EQ(client.readReply(), std::optional<QByteArray>("first\n<<<EOF>>>\n"));
             t.nextClientArrives();
             client.closeResponse();
             client.closeRequest();
             t.expectNextClientServed();
         }},
        {"reply left unread, before the reply-stall wait",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             const qsizetype before = t.jobsEnded();
             ASSERT_TRUE(client.send(t.TOOL + "print\nunread\n<<<EOF>>>\n"));
             ASSERT_TRUE(t.waitForJobsEnded(before + 1));
             t.nextClientArrives();
             t.expectNextClientServed();
             // What it left stays on its own FIFO.
             EXPECT_EQ(client.readAll(), std::optional<QByteArray>("unread\n<<<EOF>>>\n"));
         }},
        {"reply left unread, after the reply-stall wait",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             const qsizetype before = t.jobsEnded();
             // It holds both pipes and reads nothing.
             ASSERT_TRUE(client.write(t.FLOOD));
             // The listener gives up on the reader after its stall wait; the program then ends.
             ASSERT_TRUE(t.waitForJobsEnded(before + 1, 120s));
             t.nextClientArrives();
             t.expectNextClientServed();
             const std::optional<QByteArray> left = client.readAll();
             ASSERT_TRUE(left);
             EXPECT_FALSE(left->contains("next")) << left->left(100).toStdString();
         }},
        {"writer still holding the request pipe after its reply",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             ASSERT_TRUE(client.write(t.TOOL + "print\nfirst\n<<<EOF>>>\n"));
             EXPECT_EQ(client.readReply(), std::optional<QByteArray>("first\n<<<EOF>>>\n"));
             client.closeResponse();
             t.nextClientArrives();
             t.expectNextClientServed();
         }},
        {"request dropped for want of a reader, whose reader comes late",
         [](PipeNextClientTest& t) {
             const ino_t requestFifo = statOf(t.folder + "/request").st_ino;
             const auto sent = std::chrono::steady_clock::now();
             {
                 PipeClient client(t.folder);
                 client.closeResponse();
                 ASSERT_TRUE(client.send(t.TOOL + "print\ndropped\n<<<EOF>>>\n"));
             }
             // The grace is over and the listener has let go of that request.
             ASSERT_TRUE(TestEnvironment::processEventsUntil([&] {
                 return std::chrono::steady_clock::now() - sent > PipeDeadlines{}.grace && !processHolds(requestFifo);
             }));
             PipeClient lateReader = PipeClient::readerOnly(t.folder);
             EXPECT_EQ(lateReader.readAll(), std::optional<QByteArray>("<<<EOF>>>\n"));
             t.nextClientArrives();
             t.expectNextClientServed();
         }},
        {"reader dropped mid-reply",
         [](PipeNextClientTest& t) {
             PipeClient client(t.folder);
             ASSERT_TRUE(client.send(t.FLOOD));
             EXPECT_EQ(client.readLine(), QByteArray(2000, 'a') + "\n");
             client.closeResponse();
             t.nextClientArrives();
             t.expectNextClientServed();
         }},
    };
    for (const ExchangeStage& stage : stages) {
        SCOPED_TRACE(stage.name);
        stage.run(*this);
        ASSERT_TRUE(waitUntilIdle());
        SolverTestWindow::flushMainQueue();
    }
    EXPECT_FALSE(logText().contains("print dropped"));
}

// A client that stops reading at the terminating line and starts its next exchange at once.
TEST_F(PipeNextClientTest, OneClientAtATimeIsServedEveryTime)
{
    constexpr int CLIENTS = 50;
    int served = 0;
    for (int i = 0; i < CLIENTS; ++i) {
        PipeClient client(folder);
        const QByteArray number = QByteArray::number(i);
        client.write(TOOL + "print\n" + number + "\n<<<EOF>>>\n");
        if (client.readReply() == number + "\n<<<EOF>>>\n")
            ++served;
    }
    EXPECT_EQ(served, CLIENTS);
}

TEST_F(PipeNextClientTest, AReaderWithoutARequestGetsAnEmptyReplyAfterTheGrace)
{
    const auto start = std::chrono::steady_clock::now();
    PipeClient reader = PipeClient::readerOnly(folder);
    EXPECT_EQ(reader.readAll(), std::optional<QByteArray>("<<<EOF>>>\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, PipeDeadlines{}.grace);
    // A client that opens the response pipe first is served all the same.
    EXPECT_EQ(shellClient(folder, "cat response & printf '%s' \"$1\" > request; wait", TOOL + "print\nfirst\n<<<EOF>>>\n"),
              "first\n<<<EOF>>>\n");
}

// Two clients further apart than the grace, their exchanges overlapping in every other way: both
// long replies that are read slowly, both clients holding both pipes throughout.
TEST_F(PipeNextClientTest, ClientsFurtherApartThanTheGraceNeverMeet)
{
    const auto firstOpened = std::chrono::steady_clock::now();
    PipeClient first(folder);
    ASSERT_TRUE(first.write(FLOOD));
    EXPECT_EQ(first.readLine(), QByteArray(2000, 'a') + "\n");
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return std::chrono::steady_clock::now() - firstOpened > PipeDeadlines{}.grace; }));
    PipeClient second(folder);
    ASSERT_TRUE(second.write(TOOL + "flood\n" + QByteArray(2000, 'b') + "\n100\n<<<EOF>>>\n"));
    const std::optional<QByteArray> firstReply = first.readReply();
    const std::optional<QByteArray> secondReply = second.readReply();
    const QByteArray terminator = "<<<EOF>>>\n";
    EXPECT_EQ(firstReply, QByteArray(2000, 'a').append('\n').repeated(99) + terminator);
    EXPECT_EQ(secondReply, QByteArray(2000, 'b').append('\n').repeated(100) + terminator);
}

// The longest request a program can be started with on this machine runs; one byte more is
// refused as a request over its limit, without a reply.
TEST_F(PipeNextClientTest, ARequestAtTheCapRunsAndOneByteMoreIsRefused)
{
    const PipeRequest::Limits limits = PipeListener::requestLimits();
    const QByteArray head = TOOL + "exit\n0\n";
    const auto cost = [&](qsizetype lineBytes) { return lineBytes + limits.bytesPerLine; };
    qsizetype total = cost(TOOL.size() - 1) + cost(4) + cost(1);
    QByteArray request = head;
    while (total < limits.totalBytes) {
        const qsizetype left = limits.totalBytes - total;
        // A line short of the rest leaves room for at least one more line.
        qsizetype lineBytes = left - limits.bytesPerLine;
        if (lineBytes > limits.lineBytes)
            lineBytes = std::min(limits.lineBytes, left - 2 * limits.bytesPerLine);
        ASSERT_GE(lineBytes, 0);
        request += QByteArray(lineBytes, 'c') + "\n";
        total += cost(lineBytes);
    }
    ASSERT_EQ(total, limits.totalBytes);
    const auto exchangeInThread = [this](const QByteArray& bytes) {
        PipeClient client(folder);
        std::thread writer([&] { client.write(bytes); });
        const std::optional<QByteArray> reply = client.readAll();
        writer.join();
        return reply;
    };
    EXPECT_EQ(exchangeInThread(request + "<<<EOF>>>\n"), std::optional<QByteArray>("exiting with 0\n<<<EOF>>>\n"));
    EXPECT_EQ(status(), "done");
    // "exit 00": one byte more, a line still short of its own limit.
    request.insert(head.size() - 1, '0');
    EXPECT_EQ(exchangeInThread(request + "<<<EOF>>>\n"), std::optional<QByteArray>(""));
}

// The pipes serve their owner alone, also once they have been renewed for an exchange.
TEST_F(PipeNextClientTest, OnlyTheOwnerCanOpenThePipes)
{
    for (int round = 0; round < 2; ++round) {
        for (const char* name : {"request", "response"})
            EXPECT_EQ(statOf(folder + "/" + name).st_mode & 0777, 0600) << name << " in round " << round;
        EXPECT_EQ(exchange("<<<EOF>>>\n"), std::optional<QByteArray>("<<<EOF>>>\n"));
    }
}

} // namespace
