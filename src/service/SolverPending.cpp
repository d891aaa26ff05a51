// Weak stand-ins for the tool runner and the solve pipeline, which are built on another branch:
// a program that cannot be run, and a job that fails a moment after it started. Their real
// definitions replace these at link time; this file goes once they are in.
#include "SolverDelegate.h"

#include <chrono>
#include <thread>

__attribute__((weak)) std::optional<SolverDelegate::ToolError>
SolverDelegate::execute(const QString&, const QStringList&, std::optional<int>)
{
    return ToolError{.domain = QStringLiteral("terminated"), .code = 1};
}

__attribute__((weak)) void SolverDelegate::solvePath(const QString&, std::optional<QString>)
{
    std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        failed(QStringLiteral("\nFailed to solve file"));
    }).detach();
}
