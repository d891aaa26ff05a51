// The tool runner on a flood of program output: throughput of the runner (its per-byte line
// reads included) and how long the main thread lags behind with the per-line log work.
//
//   bench_runner_output [MEGABYTES]      (default 50)

#include "BenchEnvironment.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DEFAULT_MEGABYTES = 50;
constexpr int LINE_BYTES = 100; // 99 characters and the line feed
constexpr int TICK_MS = 10;

} // namespace

int main(int argc, char* argv[])
{
    const std::string home = BenchEnvironment::makeScratchHome();
    QApplication app(argc, argv);
    const long megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_MEGABYTES;
    const long lines = megabytes * 1000 * 1000 / LINE_BYTES;
    QDir().mkpath(FOLDER());
    BenchSolver bench;
    bench.solver.setToolFolder(QStringLiteral(BENCH_STAND_INS_DIR));

    // The longest gap between two ticks of a main-thread timer tells how long the loop was blocked.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    ticker.start(TICK_MS);
    sinceTick.start();

    std::atomic<bool> finished = false;
    Clock::duration runnerTime{};
    const auto start = Clock::now();
    std::thread worker([&] {
        const auto outcome = bench.solver.execute(QStringLiteral("noctiplex-bench-flood"),
                                                {QString::number(LINE_BYTES - 1), QString::number(lines)});
        runnerTime = Clock::now() - start;
        finished = true;
        if (!outcome.succeeded())
            std::fprintf(stderr, "the flood program failed\n");
    });
    BenchEnvironment::processEventsUntil([&] { return finished.load(); });
    worker.join();
    // Each line is one queued unit: wait until the log shows the result line.
    BenchEnvironment::processEventsUntil([&] { return bench.log->document()->blockCount() >= lines + 2; });
    const double shownAfter = BenchEnvironment::seconds(Clock::now() - start);
    const double runnerSeconds = BenchEnvironment::seconds(runnerTime);

    std::printf("output: %ld MB in %ld lines\nrunner: %.2f s, %.1f MB/s, %.0f lines/s\n"
                "log shown completely after: %.2f s\nlongest main-loop gap: %lld ms\n",
                megabytes, lines, runnerSeconds, megabytes / runnerSeconds, lines / runnerSeconds, shownAfter,
                static_cast<long long>(longestGap));
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
