#include "SolverTestWindow.h"

#include "LogColours.h"
#include "Paths.h"
#include "Process.h"
#include "ReplyPipe.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const QString TOOL = QStringLiteral("noctiplex-test-tool");

class ToolRunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(FOLDER()));
        ui.solver.setToolFolder(QStringLiteral(NOCTIPLEX_STAND_INS_DIR));
    }

    // Runs the tool on a worker, as the front ends do, while the main thread shows its window work.
    std::optional<SolverDelegate::ToolError> run(const QString& tool, const QStringList& arguments,
                                                 ReplyPipe* result = nullptr)
    {
        std::optional<SolverDelegate::ToolError> error;
        std::atomic<bool> finished = false;
        std::thread worker([&] {
            error = ui.solver.execute(tool, arguments, result).error;
            finished = true;
        });
        const bool inTime = TestEnvironment::processEventsUntil([&] { return finished.load(); }, 60s);
        worker.join();
        EXPECT_TRUE(inTime);
        SolverTestWindow::flushMainQueue();
        return error;
    }

    QStringList lineTexts() const
    {
        QStringList texts;
        for (const auto& line : ui.logLines())
            texts << line.text;
        return texts;
    }

    SolverTestWindow ui;
};

TEST_F(ToolRunnerTest, LogsCommandLineOutputAndResult)
{
    const auto error = run(TOOL, {QStringLiteral("args"), QStringLiteral("a b"), QString(), QStringLiteral("c")});
    EXPECT_FALSE(error);
    EXPECT_EQ(ui.logText(),
              QStringLiteral("\nnoctiplex-test-tool args a b  c\n[a b]\n[]\n[c]\nnoctiplex-test-tool done\n"));
    const auto lines = ui.logLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].color, YELLOW());
    EXPECT_EQ(lines[1].color, ui.defaultColor());
    EXPECT_EQ(lines[4].color, YELLOW());
    const StatusSnapshot snapshot = ui.solver.statusSnapshot();
    EXPECT_EQ(snapshot.status, QStringLiteral("busy"));
    EXPECT_EQ(snapshot.message, QStringLiteral("noctiplex-test-tool done"));
    EXPECT_FALSE(ui.solver.task());
}

TEST_F(ToolRunnerTest, ProgramGetsOnlyTmpAndRunsInTheWorkspace)
{
    // The env program itself, linked beside the test binary.
    EXPECT_FALSE(run(QStringLiteral("noctiplex-test-env"), {}));
    EXPECT_FALSE(run(TOOL, {QStringLiteral("pwd")}));
    EXPECT_EQ(lineTexts(),
              (QStringList{QStringLiteral("noctiplex-test-env"), QStringLiteral("TMP=") + Paths::temporaryFolder(),
                           QStringLiteral("noctiplex-test-env done"), TOOL + QStringLiteral(" pwd"), FOLDER(),
                           TOOL + QStringLiteral(" done")}));
    EXPECT_TRUE(ui.logText().startsWith(QStringLiteral("\nnoctiplex-test-env\n")));
}

TEST_F(ToolRunnerTest, TerminationStatusGivesResultLineAndError)
{
    struct Case {
        QStringList arguments;
        const char* resultLine;
        const char* domain; // none: success
    };
    const Case cases[] = {
        {{"exit", "0"}, "noctiplex-test-tool done", nullptr},
        {{"exit", "2"}, "noctiplex-test-tool terminated (status 2)", "terminated"},
        {{"exit", "15"}, "noctiplex-test-tool aborted", "aborted"},
        {{"signal", "TERM"}, "noctiplex-test-tool aborted", "aborted"},
        {{"signal", "KILL"}, "noctiplex-test-tool terminated (status 9)", "terminated"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.join(QLatin1Char(' ')).toStdString());
        ui.log->clear();
        const auto error = run(TOOL, row.arguments);
        ASSERT_EQ(error.has_value(), row.domain != nullptr);
        if (error) {
            EXPECT_EQ(error->domain, QLatin1String(row.domain));
            EXPECT_EQ(error->code, 0);
        }
        const auto lines = ui.logLines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].text, QLatin1String(row.resultLine));
        EXPECT_EQ(lines[2].color, row.domain ? RED() : YELLOW());
        // The runner never ends the job: the caller's own report does.
        const StatusSnapshot snapshot = ui.solver.statusSnapshot();
        EXPECT_EQ(snapshot.status, QStringLiteral("busy"));
        EXPECT_EQ(snapshot.message, row.domain ? TOOL + QLatin1Char(' ') + row.arguments.join(QLatin1Char(' '))
                                               : QStringLiteral("noctiplex-test-tool done"));
        EXPECT_TRUE(ui.abortEnabled());
    }
}

TEST_F(ToolRunnerTest, StandardErrorLinesArriveInOrder)
{
    EXPECT_FALSE(run(TOOL, {QStringLiteral("interleave")}));
    EXPECT_EQ(lineTexts().mid(1, 5), (QStringList{"out1", "err1", "out2", "err2", "last without line feed"}));
}

TEST_F(ToolRunnerTest, AbortTerminatesTheRunningProgram)
{
    ui.solver.abort(); // nothing runs: nothing happens
    std::optional<SolverDelegate::ToolError> error;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        error = ui.solver.execute(TOOL, {QStringLiteral("wait")}).error;
        finished = true;
    });
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return lineTexts().contains(QStringLiteral("waiting")); }));
    EXPECT_TRUE(ui.solver.task());
    ui.solver.abort();
    EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return finished.load(); }, 60s));
    worker.join();
    SolverTestWindow::flushMainQueue();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("aborted"));
    EXPECT_EQ(lineTexts().last(), QStringLiteral("noctiplex-test-tool aborted"));
    EXPECT_FALSE(ui.solver.task());
    ui.solver.abort();
}

// A program stopped by a signal (as one that reads the terminal's input from the background is)
// keeps SIGTERM pending; Abort must still end it.
TEST_F(ToolRunnerTest, AbortEndsAStoppedProgram)
{
    std::optional<SolverDelegate::ToolError> error;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        error = ui.solver.execute(TOOL, {QStringLiteral("stop")}).error;
        finished = true;
    });
    ASSERT_TRUE(ui.waitForLogLines(2));
    const pid_t pid = lineTexts()[1].toInt();
    ASSERT_GT(pid, 0);
    // Field 3 of /proc/<pid>/stat is the state; T once the program has stopped itself.
    const auto stopped = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().split(' ').value(2) == "T";
    };
    ASSERT_TRUE(TestEnvironment::processEventsUntil(stopped));
    ui.solver.abort();
    const bool ended = TestEnvironment::processEventsUntil([&] { return finished.load(); }, 60s);
    if (!ended)
        kill(pid, SIGKILL); // let the worker end all the same
    worker.join();
    SolverTestWindow::flushMainQueue();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("aborted"));
    EXPECT_FALSE(lineTexts().contains(QStringLiteral("resumed")));
}

// Without the private temporary folder no program runs: it would get an empty TMP.
TEST_F(ToolRunnerTest, NoPrivateTemporaryFolderRunsNothing)
{
    const QString folder = Paths::temporaryFolder();
    ASSERT_FALSE(folder.isEmpty());
    const QByteArray native = QFile::encodeName(folder);
    ASSERT_EQ(chmod(native.constData(), 0755), 0);
    const auto error = run(QStringLiteral("noctiplex-test-env"), {});
    chmod(native.constData(), 0700);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("terminated"));
    EXPECT_EQ(lineTexts(), (QStringList{QStringLiteral("noctiplex-test-env"),
                                        QStringLiteral("noctiplex-test-env could not be started (no private "
                                                       "temporary folder)")}));
    EXPECT_FALSE(ui.solver.task());
}

TEST_F(ToolRunnerTest, InvalidUtf8EndsTheReadingWhileTheProgramFinishes)
{
    // The program writes megabytes after the bad line; the runner must not leave it blocked.
    EXPECT_FALSE(run(TOOL, {QStringLiteral("invalid")}));
    EXPECT_EQ(lineTexts(), (QStringList{TOOL + QStringLiteral(" invalid"), QStringLiteral("before"),
                                        TOOL + QStringLiteral(" done")}));
}

TEST_F(ToolRunnerTest, EveryLineGoesToTheResultDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ReplyPipe reply(fds[1]);
    EXPECT_FALSE(
        run(TOOL, {QStringLiteral("print"), QStringLiteral("a"), QString(), QStringLiteral("ra_center 5")}, &reply));
    close(fds[1]);
    char buffer[256];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(QByteArray(buffer, int(n)), QByteArray("a\n\nra_center 5\n"));
    // The empty line reaches the descriptor but not the log.
    EXPECT_EQ(lineTexts(), (QStringList{TOOL + QStringLiteral(" print a  ra_center 5"), "a", "ra_center 5",
                                        TOOL + QStringLiteral(" done")}));
}

TEST_F(ToolRunnerTest, ResultReaderThatLeftEndsNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    constexpr int LINES = 2000;
    ReplyPipe reply(fds[1]);
    EXPECT_FALSE(run(TOOL, {QStringLiteral("flood"), QStringLiteral("line"), QString::number(LINES)}, &reply));
    close(fds[1]);
    EXPECT_TRUE(reply.readerDropped());
    const QStringList texts = lineTexts();
    EXPECT_EQ(texts.count(QStringLiteral("line")), LINES);
    EXPECT_EQ(texts.last(), TOOL + QStringLiteral(" done"));
}

// A reader that holds the pipe open and never reads: the reply fills the pipe and stalls. The
// reader is dropped, and the program still runs to its end with every line logged.
TEST_F(ToolRunnerTest, ResultReaderThatStopsReadingIsDropped)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    constexpr int LINES = 100;
    const QString longLine(2000, QLatin1Char('x'));
    ReplyPipe reply(fds[1], 200ms);
    EXPECT_FALSE(run(TOOL, {QStringLiteral("flood"), longLine, QString::number(LINES)}, &reply));
    EXPECT_TRUE(reply.readerDropped());
    EXPECT_EQ(lineTexts().count(longLine), LINES);
    EXPECT_EQ(lineTexts().last(), TOOL + QStringLiteral(" done"));
    close(fds[0]);
    close(fds[1]);
}

// Abort with a reader that never reads: the runner stops waiting for the reader at once, so the
// job ends with its program, long before the stall limit.
TEST_F(ToolRunnerTest, AbortDoesNotWaitForAStalledReader)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const QString longLine(2000, QLatin1Char('x'));
    ReplyPipe reply(fds[1], 30s);
    std::optional<SolverDelegate::ToolError> error;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        error = ui.solver.execute(TOOL, {QStringLiteral("flood"), longLine, QStringLiteral("1000000")}, &reply).error;
        finished = true;
    });
    // The pipe holds about 32 such lines; once it is full the runner waits for the reader.
    EXPECT_TRUE(ui.waitForLogLines(20));
    TestEnvironment::processEventsUntil([] { return false; }, 300ms);
    ui.solver.abort();
    const bool ended = TestEnvironment::processEventsUntil([&] { return finished.load(); }, 60s);
    if (!ended)
        close(fds[0]); // let the worker end all the same
    worker.join();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("aborted"));
    EXPECT_TRUE(reply.readerDropped());
    if (ended)
        close(fds[0]);
    close(fds[1]);
}

TEST_F(ToolRunnerTest, SolutionLinesSetValuesWhateverTheLocale)
{
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps)";
    ui.solver.setSolutionValue(SolverDelegate::SolutionValue::Orientation, 1.0);
    EXPECT_FALSE(
        run(TOOL, {QStringLiteral("print"), QStringLiteral("ra_center 83.6331"), QStringLiteral("dec_center 1,5"),
                   QStringLiteral("pixscale 1e2 arcsec"), QStringLiteral("dec_center -5.391"),
                   QStringLiteral("ra_center 83.6331\r"), QStringLiteral("Pixscale 7")}));
    std::setlocale(LC_ALL, previous.c_str());

    const StatusSnapshot snapshot = ui.solver.statusSnapshot();
    EXPECT_FALSE(snapshot.raCenter); // the later line with a carriage return made it absent
    EXPECT_EQ(snapshot.decCenter, -5.391);
    EXPECT_EQ(snapshot.orientation, 1.0); // untouched
    EXPECT_EQ(snapshot.pixelScale, 100.0);
    const auto lines = ui.logLines();
    // The carriage return in the command line breaks it in two log lines.
    ASSERT_EQ(lines.size(), 9u);
    for (size_t i = 2; i <= 6; ++i)
        EXPECT_EQ(lines[i].color, GREEN()) << lines[i].text.toStdString();
    EXPECT_EQ(lines[7].text, QStringLiteral("Pixscale 7"));
    EXPECT_EQ(lines[7].color, ui.defaultColor());
}

TEST_F(ToolRunnerTest, MissingProgramFailsWithoutRunning)
{
    const auto error = run(QStringLiteral("noctiplex-no-such-tool"), {QStringLiteral("x")});
    ASSERT_TRUE(error);
    EXPECT_FALSE(ui.solver.task());
    const auto lines = ui.logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, QStringLiteral("noctiplex-no-such-tool x"));
    EXPECT_EQ(lines[1].color, RED());
    EXPECT_EQ(ui.solver.statusSnapshot().status, QStringLiteral("busy"));
}

} // namespace
