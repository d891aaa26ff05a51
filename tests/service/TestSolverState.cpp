/*
 * Tests SolverDelegate's status handling: what each report, claim and release does to the status,
 * the stored message, the log text, line colours and the Solve and Abort controls. A parameterised
 * table drives single-threaded cases; each reads the snapshot before flushing window work, then
 * checks the log and controls after it. Two threaded tests check that exactly one of two racing
 * claims wins and that a status line and its control changes reach the window together while
 * another thread appends lines.
 */
#include "SolverTestWindow.h"

#include "LogColours.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

namespace {

// One table row: steps run on a fresh solver, then the expected status and message, the full log
// text, each non-empty log line with its colour, and whether the controls show the busy state.
struct StateCase {
    const char* name;
    std::function<void(SolverDelegate&)> steps;
    const char* status;
    const char* message;
    QString logText;                                   // the whole log, blank lines included
    std::vector<std::pair<const char*, QColor>> lines; // the non-empty lines and their colours
    bool busyControls;                                 // Solve disabled, Abort enabled
};

// An invalid QColor marks rows expecting the log's default colour, which the test reads from the
// window at comparison time.
QColor defaultColor()
{
    return QColor(); // replaced by the log's own text colour when compared
}

std::vector<StateCase> stateCases()
{
    const QString manual = QStringLiteral("\nProcessing manual request");
    return {
        {"NewSolverIsReady", [](SolverDelegate&) {}, "ready", "", "", {}, false},
        {"BusyWithoutMessageLogsNothingAndKeepsMessage",
         [](SolverDelegate& s) {
             s.done(QStringLiteral("old"));
             // Busy without a message keeps "old" as the message and logs nothing, yet still
             // switches the controls to busy.
             s.busy();
         },
         "busy",
         "old",
         "old\n",
         {{"old", GREEN()}},
         true},
        {"DoneStoresMessageWithoutLineFeeds",
         [](SolverDelegate& s) { s.done(QStringLiteral("\nDone in 1.0 seconds")); },
         "done",
         "Done in 1.0 seconds",
         "\nDone in 1.0 seconds\n",
         {{"Done in 1.0 seconds", GREEN()}},
         false},
        {"FailedKeepsLineFeedsInTheLog",
         [](SolverDelegate& s) { s.failed(QStringLiteral("\na\nb")); },
         "failed",
         "ab",
         "\na\nb\n",
         {{"a", RED()}, {"b", RED()}},
         false},
        {"EmptyMessageLogsAnEmptyLine",
         [](SolverDelegate& s) {
             s.done(QStringLiteral("x"));
             // An empty message replaces the stored one and still adds an empty line to the log.
             s.busy(QStringLiteral(""));
         },
         "busy",
         "",
         "x\n\n",
         {{"x", GREEN()}},
         true},
        {"OnlyLineFeedsStoreAnEmptyMessage",
         [](SolverDelegate& s) { s.failed(QStringLiteral("\n\n")); },
         "failed",
         "",
         "\n\n\n",
         {},
         false},
        {"ClaimTakesTheSolver",
         [manual](SolverDelegate& s) { EXPECT_TRUE(s.claim(manual)); },
         "busy",
         "Processing manual request",
         "\nProcessing manual request\n",
         {{"Processing manual request", YELLOW()}},
         true},
        {"ClaimWhileBusyChangesNothing",
         [manual](SolverDelegate& s) {
             EXPECT_TRUE(s.claim(manual));
             // A second claim while busy fails and leaves the message and log unchanged.
             EXPECT_FALSE(s.claim(QStringLiteral("\nProcessing HTTP request")));
         },
         "busy",
         "Processing manual request",
         "\nProcessing manual request\n",
         {{"Processing manual request", YELLOW()}},
         true},
        {"ReleasedClaimBeforeFirstJobIsReadyAgain",
         [manual](SolverDelegate& s) {
             EXPECT_TRUE(s.claim(manual));
             // Releasing a claim before any job returns to ready with an empty message, though the
             // claim's log line stays.
             s.releaseClaim();
         },
         "ready",
         "",
         "\nProcessing manual request\n",
         {{"Processing manual request", YELLOW()}},
         false},
        {"ReleasedClaimAfterJobRestoresItsReportAndSolution",
         [manual](SolverDelegate& s) {
             s.setSolutionValue(SolverDelegate::SolutionValue::RaCenter, 12.5);
             s.done(QStringLiteral("\nDone in 2.0 seconds"));
             EXPECT_TRUE(s.claim(manual));
             // Releasing restores the earlier "done" report, and the solution value set before the
             // claim survives.
             s.releaseClaim();
             EXPECT_EQ(s.statusSnapshot().raCenter, 12.5);
         },
         "done",
         "Done in 2.0 seconds",
         "\nDone in 2.0 seconds\n\nProcessing manual request\n",
         {{"Done in 2.0 seconds", GREEN()}, {"Processing manual request", YELLOW()}},
         false},
        {"ServiceFailedWhileFreeFailsTheSolver",
         [](SolverDelegate& s) { s.serviceFailed(QStringLiteral("Pipe gone")); },
         "failed",
         "Pipe gone",
         "Pipe gone\n",
         {{"Pipe gone", RED()}},
         false},
        {"ServiceFailedDuringJobOnlyLogs",
         [manual](SolverDelegate& s) {
             EXPECT_TRUE(s.claim(manual));
             // A service failure during a claim only logs a red line; the status stays busy.
             s.serviceFailed(QStringLiteral("Pipe gone"));
         },
         "busy",
         "Processing manual request",
         "\nProcessing manual request\nPipe gone\n",
         {{"Processing manual request", YELLOW()}, {"Pipe gone", RED()}},
         true},
        {"RedAppendDuringJobKeepsItBusy",
         [manual](SolverDelegate& s) {
             EXPECT_TRUE(s.claim(manual));
             s.busy(QStringLiteral("\nimage2xy a"));
             // An append with no colour uses the log's default colour.
             s.append(QStringLiteral("plain"));
             s.append(QStringLiteral("image2xy aborted"), RED());
             // A red line alone does not end the job, so a new claim still fails.
             EXPECT_FALSE(s.claim(QStringLiteral("\nProcessing HTTP request")));
         },
         "busy",
         "image2xy a",
         "\nProcessing manual request\n\nimage2xy a\nplain\nimage2xy aborted\n",
         {{"Processing manual request", YELLOW()},
          {"image2xy a", YELLOW()},
          {"plain", defaultColor()},
          {"image2xy aborted", RED()}},
         true},
    };
}

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const StateCase& row, std::ostream* out)
{
    *out << row.name;
}

class SolverStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(SolverStateTest, StatusLogAndControls)
{
    const StateCase& row = GetParam();
    SolverTestWindow ui;
    row.steps(ui.solver);

    // The state changes at once, before the main thread has shown anything.
    const StatusSnapshot snapshot = ui.solver.statusSnapshot();
    EXPECT_EQ(snapshot.status, QLatin1String(row.status));
    EXPECT_EQ(snapshot.message, QLatin1String(row.message));

    // Window updates are queued for the main thread; running them now makes the log and controls
    // reflect the steps.
    SolverTestWindow::flushMainQueue();
    EXPECT_EQ(ui.logText(), row.logText);
    const auto lines = ui.logLines();
    ASSERT_EQ(lines.size(), row.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].text, QLatin1String(row.lines[i].first));
        EXPECT_EQ(lines[i].color, row.lines[i].second.isValid() ? row.lines[i].second : ui.defaultColor());
    }
    EXPECT_EQ(ui.solveEnabled(), !row.busyControls);
    EXPECT_EQ(ui.abortEnabled(), row.busyControls);
}

// Test names come from the rows' names, so each name must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Table, SolverStateTest, testing::ValuesIn(stateCases()),
                         [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(SolverClaim, NewSolverHasNoSolution)
{
    // No window is attached; the snapshot is read from the solver alone.
    SolverDelegate solver;
    const StatusSnapshot snapshot = solver.statusSnapshot();
    EXPECT_FALSE(snapshot.raCenter || snapshot.decCenter || snapshot.orientation || snapshot.pixelScale);
}

TEST(SolverClaim, ExactlyOneOfTwoSimultaneousClaimsWins)
{
    // Many rounds raise the chance that both threads reach claim at the same moment.
    constexpr int ROUNDS = 200;
    SolverTestWindow ui;
    for (int round = 0; round < ROUNDS; ++round) {
        // Releases both threads together just before they claim.
        std::latch start(2);
        std::atomic<int> winners = 0;
        const auto claimer = [&](const QString& message) {
            start.arrive_and_wait();
            if (ui.solver.claim(message))
                ++winners;
        };
        std::thread http(claimer, QStringLiteral("\nProcessing HTTP request"));
        std::thread pipe(claimer, QStringLiteral("\nProcessing IPC request"));
        http.join();
        pipe.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        // Ends the winner's job so the next round starts from a free solver.
        ui.solver.done(QStringLiteral("ok"));
    }
    SolverTestWindow::flushMainQueue();
    // The last report came after the last claim, so the window ends with its controls.
    EXPECT_TRUE(ui.solveEnabled());
    EXPECT_FALSE(ui.abortEnabled());
}

} // namespace

namespace {

// A status change's log line and its control change reach the window as one unit of work, so a
// line that another thread appends meanwhile never lands between them.
TEST(SolverWindowWork, StatusLineAndControlsArriveAsOneUnit)
{
    constexpr int ROUNDS = 2000;
    constexpr int NOISE_LINES = 20000;
    const QString noise = QStringLiteral("program output");
    SolverTestWindow ui;
    // Both threads start together so the noise lines overlap the status changes.
    std::latch start(2);
    std::thread program([&] {
        start.arrive_and_wait();
        for (int line = 0; line < NOISE_LINES; ++line)
            ui.solver.append(noise);
    });
    start.arrive_and_wait();
    for (int round = 0; round < ROUNDS; ++round) {
        // Each round logs two status lines, one for busy and one for failed, and each should be
        // followed by its Solve and Abort updates.
        ui.solver.busy(QStringLiteral("\nimage2xy"));
        ui.solver.failed(QStringLiteral("\nFailed to solve file"));
    }
    program.join();
    SolverTestWindow::flushMainQueue();

    using Kind = SolverTestWindow::Event::Kind;
    const std::vector<SolverTestWindow::Event>& events = ui.record.events;
    int statusLines = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Noise lines are skipped; any other Log event is a status line.
        if (events[i].kind != Kind::Log || events[i].text == noise)
            continue;
        ++statusLines;
        // The two events right after a status line must be the Solve update and then the Abort
        // update, with no noise line between.
        ASSERT_TRUE(i + 2 < events.size() && events[i + 1].kind == Kind::Solve && events[i + 2].kind == Kind::Abort)
            << "status line " << statusLines << " is not followed by its controls";
    }
    // Two status lines per round: 4000 for 2000 rounds.
    EXPECT_EQ(statusLines, 2 * ROUNDS);
}

} // namespace
