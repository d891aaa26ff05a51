// Wrapper overhead of one solve: SolverDelegate::solvePath against the same four programs run
// directly from a shell on the same field, alternating, several runs each.
//
//   bench_solve_overhead [RUNS]      (default 7)

#include "BenchEnvironment.h"
#include "Constants.h"
#include "Paths.h"
#include "SkyField.h"
#include "SolveJob.h"

#include <QApplication>
#include <QDir>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DEFAULT_RUNS = 7;
// The same scale hint on both sides keeps a solve short, so the wrapper's own cost shows.
const char* const SOLVE_FIELD_ARGS = "--scale-units arcsecperpix --scale-low 9 --scale-high 11";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The pipeline's own command lines, run by one shell with the same working folder and environment.
QString directScript(const QString& input, const QString& stem)
{
    const QString bin = QFileInfo(Paths::auxiliaryExecutable(QStringLiteral("solve-field"))).absolutePath();
    return QStringLiteral("cd '%1' && '%2/image2xy' -O -o %3.xy %4 && '%2/solve-field' --overwrite --no-plots "
                          "--no-remove-lines --no-verify-uniformize --sort-column FLUX --uniformize 0 --axy %3.axy "
                          "--config '%5' %3.xy %6 && '%2/wcsinfo' %3.wcs")
        .arg(FOLDER(), bin, stem, input, CONFIG(), QLatin1String(SOLVE_FIELD_ARGS));
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string home = BenchEnvironment::makeScratchHome();
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_RUNS;

    const auto rendered =
        SkyField::render(QString::fromStdString(home) + QStringLiteral("/field.fits"), SkyField::standardField());
    if (!rendered || !SkyField::installIndexes(FOLDER())) {
        std::fprintf(stderr, "cannot prepare the field or the indexes\n");
        return 1;
    }
    DEFAULTS().setString(QStringLiteral("solve-field-args"), QLatin1String(SOLVE_FIELD_ARGS));
    BenchSolver bench;
    const QString input = rendered->imagePath;
    const QString stem = SolveJob::stem(Paths::temporaryFolder(), input);
    const QString script = directScript(input, stem);

    std::vector<double> wrapped, direct;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        bench.solver.claim(QStringLiteral("\nProcessing manual request"));
        bench.solver.solvePath(input);
        BenchEnvironment::processEventsUntil(
            [&] { return bench.solver.statusSnapshot().status != QLatin1String("busy"); });
        wrapped.push_back(BenchEnvironment::seconds(Clock::now() - start));
        if (bench.solver.statusSnapshot().status != QLatin1String("done")) {
            std::fprintf(stderr, "the wrapped solve failed\n");
            return 1;
        }

        QProcess shell;
        shell.setProcessEnvironment([] {
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("TMP"), Paths::temporaryFolder());
            return environment;
        }());
        shell.setStandardOutputFile(QProcess::nullDevice());
        start = Clock::now();
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        shell.waitForFinished(-1);
        direct.push_back(BenchEnvironment::seconds(Clock::now() - start));
        if (shell.exitCode() != 0) {
            std::fprintf(stderr, "the direct solve failed\n");
            return 1;
        }
    }
    const double wrappedMedian = median(wrapped), directMedian = median(direct);
    std::printf("runs: %d\nsolvePath median: %.3f s\ndirect shell median: %.3f s\nratio: %.3f (goal <= 1.05)\n", runs,
                wrappedMedian, directMedian, wrappedMedian / directMedian);
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
