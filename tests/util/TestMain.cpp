/*
 * Test entry point that sets up GoogleTest, ignores SIGPIPE, makes a scratch home folder and runs
 * every test inside a Qt application, which uses the offscreen platform unless QT_QPA_PLATFORM is
 * already set.
 */
#include "ScratchHome.h"

#ifdef NOCTIPLEX_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // As in the app: a reader that leaves a pipe must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string home = ScratchHome::make("noctiplex-test");
    // This must come before the application object is built, since that is when Qt picks its
    // platform plugin.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TestApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    // The scratch folder stays when any test fails or NOCTIPLEX_KEEP_TEST_HOME is set.
    if (result == 0 && !std::getenv("NOCTIPLEX_KEEP_TEST_HOME"))
        std::system(("rm -rf '" + home + "'").c_str());
    return result;
}
