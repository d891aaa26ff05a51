#include "ApplicationMain.h"

#include "WorkspacePaths.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto OUTPUT_BEFORE_QUIT = 500ms;
const QByteArray CHATTY_REQUEST = "noctiplex-test-tool\nflood\nchatter\n100000000\n<<<EOF>>>\n";
// A program that says its pid, then runs for long without a word.
const QByteArray LINGERING_REQUEST = "noctiplex-test-tool\nlinger\n<<<EOF>>>\n";
const char PID_LINE[] = "pid ";

std::atomic<bool> outputArrived = false;

bool isFifo(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A pipe client that sends the request and reads its reply until the process ends; a pid line
// of the reply goes to standard error, for the test to find.
void runPipeClient(const QByteArray& requestText)
{
    const QByteArray request = QFile::encodeName(FOLDER() + QStringLiteral("/request"));
    const QByteArray response = QFile::encodeName(FOLDER() + QStringLiteral("/response"));
    while (!isFifo(request) || !isFifo(response))
        std::this_thread::sleep_for(10ms);
    const int requestFd = ::open(request.constData(), O_WRONLY | O_CLOEXEC);
    const int responseFd = ::open(response.constData(), O_RDONLY | O_CLOEXEC);
    if (requestFd < 0 || responseFd < 0 || ::write(requestFd, requestText.constData(), requestText.size()) < 0)
        std::abort();
    ::close(requestFd);
    char buffer[4096];
    for (ssize_t n; (n = ::read(responseFd, buffer, sizeof buffer)) > 0;) {
        const QByteArray output(buffer, n);
        if (output.startsWith(PID_LINE))
            std::fprintf(stderr, "%s", output.constData());
        outputArrived = true;
    }
}

void triggerQuitFromTheMenu()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* quit = window->findChild<QAction*>(QStringLiteral("quitMenu")))
            return quit->trigger();
}

// The whole app in this process: a job through the pipes, then Quit from the menu while the
// job's program still runs.
void quitWhileAJobRuns(const QByteArray& request)
{
    // This process's scratch HOME goes with it.
    std::at_quick_exit([] { std::system(("rm -rf '" + std::string(std::getenv("HOME")) + "'").c_str()); });
    std::thread(runPipeClient, request).detach();
    auto* waitForOutput = new QTimer;
    QObject::connect(waitForOutput, &QTimer::timeout, [waitForOutput] {
        if (!outputArrived)
            return;
        waitForOutput->stop();
        QTimer::singleShot(OUTPUT_BEFORE_QUIT, &triggerQuitFromTheMenu);
    });
    waitForOutput->start(10ms);
    applicationMain(*qApp, QStringLiteral(NOCTIPLEX_STAND_INS_DIR));
}

} // namespace

// The job's worker keeps logging after the main loop has ended: nothing it uses may be gone, and
// a sanitizer build has nothing to report.
TEST(QuitDuringAJob, TheProcessEndsWithoutDestroyingWhatTheJobUses)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quitWhileAJobRuns(CHATTY_REQUEST), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("Sanitizer")));
}

// Quitting stops no program: the job's program is still running once the app has gone, and the
// test ends it by its pid.
TEST(QuitDuringAJob, TheJobsProgramKeepsRunning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string output;
    EXPECT_EXIT(quitWhileAJobRuns(LINGERING_REQUEST), testing::ExitedWithCode(0),
                testing::Truly([&output](const std::string& text) {
                    output = text;
                    return true;
                }));
    const std::string::size_type at = output.find(PID_LINE);
    ASSERT_NE(at, std::string::npos) << output;
    const pid_t program = std::atoi(output.c_str() + at + std::strlen(PID_LINE));
    ASSERT_GT(program, 0);
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(program));
    ASSERT_TRUE(commandLine.open(QIODevice::ReadOnly)) << "the program has ended";
    EXPECT_TRUE(commandLine.readAll().startsWith("/bin/sleep"));
    EXPECT_EQ(::kill(program, SIGKILL), 0);
}
