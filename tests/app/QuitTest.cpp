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
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto OUTPUT_BEFORE_QUIT = 500ms;
const char CHATTY_REQUEST[] = "noctiplex-test-tool\nflood chatter 100000000\n<<<EOF>>>\n";

std::atomic<bool> outputArrived = false;

bool isFifo(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A pipe client that asks for a program which keeps printing, and reads its reply until the
// process ends.
void runChattyPipeClient()
{
    const QByteArray request = QFile::encodeName(FOLDER() + QStringLiteral("/request"));
    const QByteArray response = QFile::encodeName(FOLDER() + QStringLiteral("/response"));
    while (!isFifo(request) || !isFifo(response))
        std::this_thread::sleep_for(10ms);
    const int requestFd = ::open(request.constData(), O_WRONLY | O_CLOEXEC);
    const int responseFd = ::open(response.constData(), O_RDONLY | O_CLOEXEC);
    if (requestFd < 0 || responseFd < 0 || ::write(requestFd, CHATTY_REQUEST, sizeof CHATTY_REQUEST - 1) < 0)
        std::abort();
    ::close(requestFd);
    char buffer[4096];
    while (::read(responseFd, buffer, sizeof buffer) > 0)
        outputArrived = true;
}

void triggerQuitFromTheMenu()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* quit = window->findChild<QAction*>(QStringLiteral("quitMenu")))
            return quit->trigger();
}

// The whole app in this process: a chatty job through the pipes, then Quit from the menu while
// the job's program still prints.
void quitWhileAChattyJobRuns()
{
    // This process's scratch HOME goes with it.
    std::at_quick_exit([] { std::system(("rm -rf '" + std::string(std::getenv("HOME")) + "'").c_str()); });
    std::thread(runChattyPipeClient).detach();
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
    EXPECT_EXIT(quitWhileAChattyJobRuns(), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("Sanitizer")));
}
