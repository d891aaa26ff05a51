/*
 * Releases a still-held solver claim when the guard is destroyed; a move passes the flag on and
 * clears the source, so each claim is released once.
 */
#include "ClaimGuard.h"

#include "SolverDelegate.h"

#include <utility>

ClaimGuard::ClaimGuard(SolverDelegate& solver, const QString& message)
    : m_solver(solver), m_held(solver.claim(message))
{
}

ClaimGuard::ClaimGuard(ClaimGuard&& other) noexcept : m_solver(other.m_solver), m_held(std::exchange(other.m_held, false))
{
}

ClaimGuard::~ClaimGuard()
{
    if (m_held)
        m_solver.releaseClaim();
}
