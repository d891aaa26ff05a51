#pragma once

#include "SolverView.h"

// The solver window's log on standard error as well, where a run without a display, or the
// service manager that started it, shows it. Each line of a logged text becomes one line
// "noctiplex: <line>", and "noctiplex: error: <line>" where the window shows it in red. Blank
// lines, which only space the window's log, are left out, and control characters are written as
// "?", so that no text (a file name sent over HTTP, say) reaches a terminal as a command.
//
// Everything else goes on to the window unchanged. The controller calls it on the main thread
// only, so the lines come in the window's order; each text is written with one call, which the
// C library keeps whole beside other threads' writes to standard error.
class StandardErrorLog : public SolverView {
public:
    explicit StandardErrorLog(SolverView& window);

    void appendLog(const QString& text, const std::optional<QColor>& color) override;
    void setSolveEnabled(bool enabled) override;
    void setAbortEnabled(bool enabled) override;
    bool removeFilesChecked() const override;

private:
    SolverView& m_window;
};
