// The window's log on standard error, where a run without a display shows it.
#include "MainInterface.h"

#include "LogColours.h"
#include "SolverDelegate.h"
#include "StderrCapture.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

// One table row: name becomes the test's suffix, log feeds the solver, and written is the exact
// output expected.
struct EchoCase {
    const char* name;
    std::function<void(SolverDelegate&)> log;
    QStringList written; // the lines on standard error, in order
};

std::vector<EchoCase> echoCases()
{
    // Expected output: each line is prefixed noctiplex:, red text and failures also get error:,
    // leading and blank lines are dropped, and each control character shows as ?.
    return {
        {"PlainLine", [](SolverDelegate& s) { s.append("IPC listener started", GREEN()); },
         {"noctiplex: IPC listener started"}},
        {"LineWithoutColour", [](SolverDelegate& s) { s.append("simplexy: found 112 sources."); },
         {"noctiplex: simplexy: found 112 sources."}},
        {"RedLineIsMarked", [](SolverDelegate& s) { s.append("Can't start HTTP server", RED()); },
         {"noctiplex: error: Can't start HTTP server"}},
        {"StatusChangeWithItsBlankLine", [](SolverDelegate& s) { s.failed("\nFailed to solve file"); },
         {"noctiplex: error: Failed to solve file"}},
        {"ClaimLine", [](SolverDelegate& s) { ASSERT_TRUE(s.claim("\nProcessing IPC request")); },
         {"noctiplex: Processing IPC request"}},
        {"EveryLineOfARedTextIsMarked", [](SolverDelegate& s) { s.append("first\nsecond\n\nthird", RED()); },
         {"noctiplex: error: first", "noctiplex: error: second", "noctiplex: error: third"}},
        {"ControlCharactersAreNotPassedToTheTerminal",
         [](SolverDelegate& s) { s.append(QString::fromLatin1("File \x1b[2Jx\r\x7f.fits")); },
         {"noctiplex: File ?[2Jx??.fits"}},
        {"ServiceFailure",
         [](SolverDelegate& s) { s.serviceFailed("Failed to create named pipe for interprocess communication"); },
         {"noctiplex: error: Failed to create named pipe for interprocess communication"}},
    };
}

// gtest calls this to print a row, so a failure names the case instead of dumping its bytes.
void PrintTo(const EchoCase& row, std::ostream* out)
{
    *out << row.name;
}

const QString END_MARK = QStringLiteral("end of case");

// The log's lines on standard error up to the end mark, which the case logs after its own; Qt's
// own warnings are left out.
QStringList linesWritten(SolverDelegate& solver, const StderrCapture& capture)
{
    // The mark goes through the same log, so once it appears on standard error the lines logged
    // before it have had their turn.
    solver.append(END_MARK);
    EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return capture.text().contains(END_MARK); }));
    QStringList lines;
    for (const QString& line : capture.text().split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("noctiplex:")))
            lines << line;
    // The mark is logged last, so it is the last prefixed line.
    if (!lines.isEmpty())
        lines.removeLast(); // the end mark
    return lines;
}

class LogOnStandardErrorTest : public testing::TestWithParam<EchoCase> {};

TEST_P(LogOnStandardErrorTest, EveryLogLineIsOneLine)
{
    MainInterface interface(false);
    StderrCapture capture;
    // The capture is opened before the case logs, so every line the case writes is caught.
    GetParam().log(*interface.solver());
    EXPECT_EQ(linesWritten(*interface.solver(), capture), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Table, LogOnStandardErrorTest, testing::ValuesIn(echoCases()),
                         [](const testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

// The log is fed from several threads at once; no line on standard error is ever split or mixed.
TEST(LogOnStandardError, LinesFromSeveralThreadsStayWhole)
{
    // Long lines make an interleaving more likely to land inside a body, where the checks below
    // see it.
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;
    constexpr int LENGTH = 3000;
    MainInterface interface(false);
    SolverDelegate& solver = *interface.solver();
    StderrCapture capture;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < THREADS; ++writer)
        writers.emplace_back([&solver, writer] {
            // Each writer fills its lines with its own letter, a for writer 0, b for 1 and so on,
            // so a line's owner can be read back from its body.
            const QString text(LENGTH, QLatin1Char('a' + writer));
            for (int line = 0; line < LINES; ++line)
                solver.append(QStringLiteral("%1 %2").arg(line).arg(text), writer % 2 ? RED() : GREEN());
        });
    for (std::thread& writer : writers)
        writer.join();

    const QStringList lines = linesWritten(solver, capture);
    ASSERT_EQ(lines.size(), THREADS * LINES);
    std::vector<int> next(THREADS, 0);
    for (const QString& line : lines) {
        // The body is the last space-separated field; for example, noctiplex: error: 7 bbb… gives
        // bbb…, from writer 1.
        const QString body = line.section(QLatin1Char(' '), -1);
        ASSERT_EQ(body.size(), LENGTH) << line.left(80).toStdString();
        const int writer = body.front().unicode() - 'a';
        ASSERT_TRUE(writer >= 0 && writer < THREADS);
        ASSERT_EQ(body, QString(LENGTH, body.front()));
        const QString prefix = writer % 2 ? QStringLiteral("noctiplex: error: ") : QStringLiteral("noctiplex: ");
        // next[writer] checks that each writer's lines come in the order it logged them, 0 up to
        // 1999, though lines of different writers may interleave.
        ASSERT_EQ(line, prefix + QString::number(next[writer]++) + QLatin1Char(' ') + body);
    }
}

} // namespace
