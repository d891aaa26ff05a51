#include "BenchEnvironment.h"

#include <QCoreApplication>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>
#include <sys/stat.h>

namespace BenchEnvironment {

std::string makeScratchHome()
{
    char pattern[] = "/tmp/noctiplex-bench-XXXXXX";
    const char* root = mkdtemp(pattern);
    if (!root)
        std::abort();
    const std::string home(root);
    setenv("HOME", home.c_str(), 1);
    for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                           std::pair{"XDG_CACHE_HOME", "/cache"},
                                           std::pair{"XDG_RUNTIME_DIR", "/runtime"}, std::pair{"TMPDIR", "/tmp"}}) {
        const std::string path = home + folder;
        mkdir(path.c_str(), 0700);
        setenv(variable, path.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return home;
}

void processEventsUntil(const std::function<bool()>& done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace BenchEnvironment

BenchSolver::BenchSolver() : log(new QTextEdit), removeFiles(new QCheckBox)
{
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(log);
    layout->addWidget(removeFiles);
    window.setCentralWidget(central);
    solver.setOutlets({.window = &window, .logText = log, .removeFilesButton = removeFiles});
}
