#pragma once

#include <QColor>
#include <QString>

#include <optional>

// What the solver controller needs of its window: a log, the Solve and Abort controls (each a
// menu item and a button) and the remove-files checkbox. The controller calls it only on the
// main thread, from the window work it queues there.
class SolverView {
public:
    virtual ~SolverView() = default;

    // Adds `text` and a line end to the log, in `color` or, without one, in the log's own text
    // colour. Line feeds inside `text` break it where they stand.
    virtual void appendLog(const QString& text, const std::optional<QColor>& color) = 0;
    // The Solve menu item and button.
    virtual void setSolveEnabled(bool enabled) = 0;
    // The Abort menu item and button.
    virtual void setAbortEnabled(bool enabled) = 0;
    // True when the remove-files checkbox is on; its mixed state counts as off.
    virtual bool removeFilesChecked() const = 0;
};
