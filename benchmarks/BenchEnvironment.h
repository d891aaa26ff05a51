#pragma once

#include "SolverDelegate.h"
#include "SolverWindow.h"

#include <QCheckBox>
#include <QMainWindow>
#include <QPlainTextEdit>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace BenchEnvironment {

// Points HOME, the XDG folders and TMPDIR at a fresh folder under /tmp and gives its path;
// call before the QApplication exists.
std::string makeScratchHome();

// Runs the main thread's event loop until `done` is true.
void processEventsUntil(const std::function<bool()>& done);

double seconds(std::chrono::steady_clock::duration duration);

} // namespace BenchEnvironment

// A solver with the app's window side on real (offscreen) widgets, so window work costs what it
// costs in the app.
struct BenchSolver {
    BenchSolver();
    QMainWindow window;
    QPlainTextEdit* log;
    QCheckBox* removeFiles;
    SolverDelegate solver;
    std::unique_ptr<SolverWindow> view;
};
