#pragma once

#include "SolverView.h"

#include <QColor>
#include <QString>

#include <ostream>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// A solver's window as its controller sees it, without widgets: it records the window work in
// the order the main thread runs it.
class RecordingSolverView : public SolverView {
public:
    RecordingSolverView() = default;
    ~RecordingSolverView() override;
    RecordingSolverView(const RecordingSolverView&) = delete;
    RecordingSolverView& operator=(const RecordingSolverView&) = delete;

    // One call the controller made on its view.
    struct Event {
        enum class Kind { Log, Solve, Abort } kind;
        QString text;                // Log: the text as appended
        std::optional<QColor> color; // Log
        bool enabled = false;        // Solve, Abort
    };
    struct LogLine {
        QString text;
        QColor color; // defaultColor() for the log's own text colour
    };

    // What the window has received, in order.
    class Record {
    public:
        void clear() { events.clear(); }
        std::vector<Event> events;
    };

    // The log's non-empty lines with their colours.
    std::vector<LogLine> logLines() const;
    // The log as a text view shows it: each appended text followed by a line end.
    QString logText() const;
    // Runs the main thread until the log holds `count` non-empty lines; false when it never does.
    bool waitForLogLines(size_t count) const;
    // Lets every window work queued so far run.
    static void flushMainQueue();

    // Stands for the log's own text colour, which the controller leaves to the window.
    static QColor defaultColor() { return {}; }
    bool solveEnabled() const { return m_solveEnabled; }
    bool abortEnabled() const { return m_abortEnabled; }

    void appendLog(const QString& text, const std::optional<QColor>& color) override;
    void setSolveEnabled(bool enabled) override;
    void setAbortEnabled(bool enabled) override;
    bool removeFilesChecked() const override { return removeFiles; }

    Record record;
    Record* const log = &record;
    // The answer to the remove-files question.
    bool removeFiles = false;

private:
    bool m_solveEnabled = true;
    bool m_abortEnabled = false;
};
