#pragma once

#include <QString>

class SolverDelegate;

// A front end's hold on the solver, from claim() until the job that owns it has been started
// or has given its final report. Leaving the scope any other way, by an early return or an
// exception, gives the claim back with releaseClaim(), so the solver is never left busy. A
// guard can be moved into a later step of the front end (the window's save panel); the moved-
// from guard holds nothing.
class ClaimGuard {
public:
    ClaimGuard(SolverDelegate& solver, const QString& message);
    ~ClaimGuard();
    ClaimGuard(ClaimGuard&& other) noexcept;
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    ClaimGuard& operator=(ClaimGuard&&) = delete;

    // False when the solver was busy: nothing was claimed.
    bool held() const { return m_held; }
    // The claim now ends with the job's final report (done or failed), not here.
    void handOver() { m_held = false; }

private:
    SolverDelegate& m_solver;
    bool m_held;
};
