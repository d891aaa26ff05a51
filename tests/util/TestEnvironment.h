#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace TestEnvironment {

// The fresh folder that HOME points at for this test process.
QString root();
// The build folder, where the app binary and the solver suite's links are.
QString binaryDir();
// ../shared/fixtures beside the project.
QString fixturesDir();

// Runs the main thread's event loop until `done` is true or the time is up; gives `done()`. The
// default ceiling is one that only a fault reaches, also on a busy machine.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace TestEnvironment
