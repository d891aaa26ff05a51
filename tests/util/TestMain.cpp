#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Points HOME, the XDG folders and TMPDIR at a fresh folder so a test never touches the
// user's own files. The folder is removed when the process ends cleanly.
std::string makeTestHome()
{
    char pattern[] = "/tmp/noctiplex-test-XXXXXX";
    const char* root = mkdtemp(pattern);
    if (!root)
        std::abort();
    const std::string home(root);
    setenv("HOME", home.c_str(), 1);
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"},
                                           std::pair{"XDG_CONFIG_HOME", "/config"},
                                           std::pair{"XDG_CACHE_HOME", "/cache"},
                                           std::pair{"XDG_RUNTIME_DIR", "/runtime"},
                                           std::pair{"TMPDIR", "/tmp"}}) {
        const std::string path = home + folder;
        mkdir(path.c_str(), 0700);
        setenv(variable, path.c_str(), 1);
    }
    return home;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // As in the app: a reader that leaves a pipe must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string home = makeTestHome();
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && !std::getenv("NOCTIPLEX_KEEP_TEST_HOME"))
        std::system(("rm -rf '" + home + "'").c_str());
    return result;
}
