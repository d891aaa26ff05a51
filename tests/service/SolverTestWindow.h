#pragma once

#include "RecordingSolverView.h"
#include "SolverDelegate.h"

// A solver controller wired to a recording view of its window.
class SolverTestWindow : public RecordingSolverView {
public:
    SolverTestWindow() { solver.setView(this); }

    SolverDelegate solver;
};
