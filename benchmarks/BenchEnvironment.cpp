/*
 * Sets up the benchmarks' surroundings: a scratch home that runs Qt offscreen, a wait that keeps
 * the calling thread's events flowing, a seconds conversion, and a solver wired to real widgets.
 * BenchSolver builds its widgets first, hands them to SolverWindow, and only then points the
 * solver at that view.
 */
#include "BenchEnvironment.h"

#include "ScratchHome.h"

#include <QAction>
#include <QCoreApplication>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <cstdlib>

namespace BenchEnvironment {

std::string makeScratchHome()
{
    const std::string home = ScratchHome::make("noctiplex-bench");
    // The 0 keeps any platform the caller has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return home;
}

void processEventsUntil(const std::function<bool()>& done)
{
    // The wait checks `done` first, so one that is already true returns without handling any
    // events; each pass handles events for at most 5 ms, then sleeps 200 µs.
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

BenchSolver::BenchSolver() : log(new QPlainTextEdit), removeFiles(new QCheckBox)
{
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* solveButton = new QPushButton;
    auto* abortButton = new QPushButton;
    auto* writeHeaders = new QCheckBox;
    // The layout reparents each widget to `central`, which the window owns once it is the central
    // widget.
    for (QWidget* widget : std::initializer_list<QWidget*>{log, removeFiles, solveButton, abortButton, writeHeaders})
        layout->addWidget(widget);
    window.setCentralWidget(central);
    view = std::make_unique<SolverWindow>(solver, SolverOutlets{.window = &window,
                                                                .logText = log,
                                                                .solveMenu = new QAction(&window),
                                                                .abortMenu = new QAction(&window),
                                                                .solveButton = solveButton,
                                                                .abortButton = abortButton,
                                                                .removeFilesButton = removeFiles,
                                                                .writeWCSHeadersButton = writeHeaders});
    // Members are destroyed in reverse order, so `view` goes before `solver` and `window`.
    solver.setView(view.get());
}
