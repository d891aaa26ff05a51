#pragma once

#include <QString>

#include <optional>

class QApplication;

// Runs the application on the QApplication that main made: names it, loads the interface, sends
// the launch messages and runs the main loop. It does not return: when the loop ends, the
// process ends at once. The solver runs the programs of its solver-suite folder, or of
// `toolFolder` when a test hands it one of stand-ins.
[[noreturn]] void applicationMain(QApplication& app, const std::optional<QString>& toolFolder = std::nullopt);
