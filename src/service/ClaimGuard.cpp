#include "ClaimGuard.h"

#include "SolverDelegate.h"

ClaimGuard::ClaimGuard(SolverDelegate& solver, const QString& message)
    : m_solver(solver), m_held(solver.claim(message))
{
}

ClaimGuard::~ClaimGuard()
{
    if (m_held)
        m_solver.releaseClaim();
}
