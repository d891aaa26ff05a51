// Wrapper overhead of one solve, on a 1 MP and a 12 MP field: an HTTP upload (PUT, then status
// polls until "done") and SolverDelegate::solvePath, each against the same programs run directly
// from a shell on the same field, alternating, several runs each.
//
//   bench_solve_overhead [RUNS]      (default 7)

#include "BenchEnvironment.h"
#include "Defaults.h"
#include "HttpApi.h"
#include "HttpServer.h"
#include "Paths.h"
#include "SkyField.h"
#include "SolveJob.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QDir>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int DEFAULT_RUNS = 7;
// The same scale hint on both sides keeps a solve short, so the wrapper's own cost shows.
const char* const SOLVE_FIELD_ARGS = "--scale-units arcsecperpix --scale-low 9 --scale-high 11";

// Takes a copy so sorting leaves the caller's order alone; with an even count it takes the upper
// middle, e.g. sorted {1, 2, 3, 4} gives index 2, value 3. Each vector gets one entry per run and
// runs is at least 1, so it is never empty here.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The pipeline's own command lines, run by one shell with the same working folder and environment.
QString directScript(const QString& input, const QString& stem)
{
    // The three programs are chained with &&, so a failing step stops the chain and gives a
    // nonzero exit status, which runShell turns into -1. The stem names the .xy, .axy and .wcs
    // files.
    const QString bin = Paths::solverSuiteFolder();
    return QStringLiteral("cd '%1' && '%2/image2xy' -O -o %3.xy %4 && '%2/solve-field' --overwrite --no-plots "
                          "--no-remove-lines --no-verify-uniformize --sort-column FLUX --uniformize 0 --axy %3.axy "
                          "--config '%5' %3.xy %6 && '%2/wcsinfo' %3.wcs")
        .arg(FOLDER(), bin, stem, input, CONFIG(), QLatin1String(SOLVE_FIELD_ARGS));
}

// Status polls on one keep-alive connection, as a client that waits for its solution does.
class StatusPoller {
public:
    // A raw socket on loopback, so each poll costs one request on an open connection rather than a
    // new process.
    explicit StatusPoller(quint16 port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~StatusPoller() { ::close(m_fd); }

    QByteArray poll()
    {
        // sizeof counts the terminating NUL, hence the -1 when sending.
        const char request[] = "GET /api/status HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
        ::send(m_fd, request, sizeof request - 1, MSG_NOSIGNAL);
        char answer[4096];
        // Whatever a single recv returns, up to 4096 bytes; on close or error the array is empty,
        // and uploadAndWait reads that as neither busy nor done, so it returns false.
        const ssize_t n = ::recv(m_fd, answer, sizeof answer, 0);
        return n > 0 ? QByteArray(answer, n) : QByteArray();
    }

private:
    int m_fd;
};

// Kept short so the time between the job ending and its being seen stays small next to a solve.
constexpr std::chrono::milliseconds POLL_INTERVAL{2};

// PUT of the field, then status polls until the job has ended; true when it is "done".
bool uploadAndWait(quint16 port, const QString& input)
{
    QProcess curl;
    // -T sends a PUT, -f makes an HTTP error a failure, and the empty "Expect:" header stops curl
    // from waiting for a 100-continue before sending the body.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                                        QStringLiteral("-H"), QStringLiteral("Content-Disposition: attachment; filename=\"field.fits\""),
                                        QStringLiteral("-T"), input, QStringLiteral("http://127.0.0.1:%1/api/upload").arg(port)});
    // Events are processed while waiting, so QProcess can notice that curl has exited and this
    // thread's event loop keeps running.
    BenchEnvironment::processEventsUntil([&] { return curl.state() == QProcess::NotRunning; });
    StatusPoller poller(port);
    for (;;) {
        QCoreApplication::processEvents();
        const QByteArray answer = poller.poll();
        if (answer.contains("\"done\""))
            return true;
        // Any answer without "busy", including an empty one, ends the wait as a failure.
        if (!answer.contains("\"busy\""))
            return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

double runShell(const QString& script)
{
    QProcess shell;
    // The environment holds TMP alone, pointing at the same temporary folder the wrapper uses.
    shell.setProcessEnvironment([] {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("TMP"), Paths::temporaryFolder());
        return environment;
    }());
    shell.setStandardOutputFile(QProcess::nullDevice());
    // The timing includes starting /bin/sh; waitForFinished(-1) waits with no timeout.
    const auto start = Clock::now();
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    shell.waitForFinished(-1);
    const double elapsed = BenchEnvironment::seconds(Clock::now() - start);
    return shell.exitCode() == 0 ? elapsed : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string home = BenchEnvironment::makeScratchHome();
    QApplication app(argc, argv);
    // atoi gives 0 for a non-number, so the count becomes 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_RUNS;

    if (!SkyField::installIndexes(FOLDER())) {
        std::fprintf(stderr, "cannot install the indexes\n");
        return 1;
    }
    // Gives the wrapper the same scale hint as the direct script, so both sides solve the same
    // problem.
    DEFAULTS().setString(QStringLiteral("solve-field-args"), QLatin1String(SOLVE_FIELD_ARGS));
    BenchSolver bench;
    HttpServer server("Noctiplex bench");
    HttpApi::addRoutes(server, bench.solver);
    // Port 0 lets the system pick a free port, which is read back below.
    if (!server.start(0).started) {
        std::fprintf(stderr, "cannot start the HTTP server\n");
        return 1;
    }
    const quint16 port = server.port().value_or(0);

    const struct {
        const char* name;
        int width;
        int height;
    } fields[] = {{"1 MP", 1152, 864}, {"12 MP", 4000, 3000}};
    std::printf("runs: %d each\n", runs);
    for (const auto& size : fields) {
        SkyField::Field field = SkyField::standardField();
        field.width = size.width;
        field.height = size.height;
        const auto rendered = SkyField::render(QString::fromStdString(home) + QStringLiteral("/field.fits"), field);
        if (!rendered) {
            std::fprintf(stderr, "cannot render the field\n");
            return 1;
        }
        const QString input = rendered->imagePath;
        // The stem comes from the same temporary folder and input that SolveJob is given, so the
        // direct run's files take the wrapper's names.
        const QString script = directScript(input, SolveJob::stem(Paths::temporaryFolder(), input));

        std::vector<double> http, wrapped, direct;
        // The three measurements alternate within each run, so drift over the benchmark falls on
        // all three alike.
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            if (!uploadAndWait(port, input)) {
                std::fprintf(stderr, "the HTTP solve failed\n");
                return 1;
            }
            http.push_back(BenchEnvironment::seconds(Clock::now() - start));

            start = Clock::now();
            // Claimed first, then solvePath; the wait ends at the first status other than "busy",
            // and only "done" counts as success.
            bench.solver.claim(QStringLiteral("\nProcessing manual request"));
            bench.solver.solvePath(input);
            BenchEnvironment::processEventsUntil(
                [&] { return bench.solver.statusSnapshot().status != QLatin1String("busy"); });
            wrapped.push_back(BenchEnvironment::seconds(Clock::now() - start));
            if (bench.solver.statusSnapshot().status != QLatin1String("done")) {
                std::fprintf(stderr, "the wrapped solve failed\n");
                return 1;
            }

            direct.push_back(runShell(script));
            if (direct.back() < 0) {
                std::fprintf(stderr, "the direct solve failed\n");
                return 1;
            }
        }
        const double httpMedian = median(http), wrappedMedian = median(wrapped), directMedian = median(direct);
        // The goal depends on the pixel count: 12,000,000 > 4,000,000 gives 1.01, and 995,328
        // gives 1.02.
        std::printf("%s: HTTP upload to done %.3f s, solvePath %.3f s, direct shell %.3f s (medians)\n"
                    "  ratio HTTP/direct %.3f (goal <= %s), solvePath/direct %.3f\n",
                    size.name, httpMedian, wrappedMedian, directMedian, httpMedian / directMedian,
                    size.width * size.height > 4'000'000 ? "1.01" : "1.02", wrappedMedian / directMedian);
    }
    // Removes the scratch home, which holds the rendered fields.
    std::system(("rm -rf '" + home + "'").c_str());
    return 0;
}
