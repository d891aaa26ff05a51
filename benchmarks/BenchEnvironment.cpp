#include "BenchEnvironment.h"

#include "ScratchHome.h"

#include <QCoreApplication>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>

namespace BenchEnvironment {

std::string makeScratchHome()
{
    const std::string home = ScratchHome::make("noctiplex-bench");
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
