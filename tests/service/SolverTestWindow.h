#pragma once

#include "SolverDelegate.h"

#include <QAction>
#include <QCheckBox>
#include <QColor>
#include <QMainWindow>
#include <QPushButton>
#include <QString>
#include <QTextEdit>

#include <ostream>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Real offscreen widgets as the solver's outlets, and a solver wired to them.
class SolverTestWindow {
public:
    SolverTestWindow();

    struct LogLine {
        QString text;
        QColor color;
    };
    // The log's non-empty lines with their colours.
    std::vector<LogLine> logLines() const;
    QString logText() const;
    // Runs the main thread until the log holds `count` non-empty lines; false when it never does.
    bool waitForLogLines(size_t count) const;
    // Lets every window work queued so far run.
    static void flushMainQueue();

    QColor defaultColor() const;
    bool solveEnabled() const { return solveMenu->isEnabled() && solveButton->isEnabled(); }
    bool abortEnabled() const { return abortMenu->isEnabled() && abortButton->isEnabled(); }

    QMainWindow window;
    QTextEdit* log;
    QAction* solveMenu;
    QAction* abortMenu;
    QPushButton* solveButton;
    QPushButton* abortButton;
    QCheckBox* removeFilesButton;
    QCheckBox* writeWCSHeadersButton;
    SolverDelegate solver;
};
