// The solver window's actions.

#include "SolverDelegate.h"

#include "Process.h"

void SolverDelegate::abort()
{
    // The lock is let go before the signal; terminate() never reaches a reaped child.
    if (const std::shared_ptr<Process> running = task())
        running->terminate();
}
