/*
 * Builds a real widget window for the solver: a read-only log, Solve and Abort menu actions and
 * buttons, and two checkboxes, all handed to solver through setOutlets. The log helpers read the
 * result back from the text document, so tests see what a user would see.
 */
#include "SolverTestWindow.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QTextBlock>
#include <QVBoxLayout>

#include <atomic>

// The actions have the window as parent; the other widgets are parented once the layout and
// central widget are installed.
SolverTestWindow::SolverTestWindow()
    : log(new QTextEdit), solveMenu(new QAction(QStringLiteral("Solve"), &window)),
      abortMenu(new QAction(QStringLiteral("Abort"), &window)), solveButton(new QPushButton(QStringLiteral("Solve"))),
      abortButton(new QPushButton(QStringLiteral("Abort"))), removeFilesButton(new QCheckBox),
      writeWCSHeadersButton(new QCheckBox)
{
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{log, solveButton, abortButton, removeFilesButton, writeWCSHeadersButton})
        layout->addWidget(widget);
    window.setCentralWidget(central);
    log->setReadOnly(true);
    // Only Abort starts disabled, which gives the state before any solve.
    abortMenu->setEnabled(false);
    abortButton->setEnabled(false);
    solver.setOutlets({.window = &window,
                       .logText = log,
                       .solveMenu = solveMenu,
                       .abortMenu = abortMenu,
                       .solveButton = solveButton,
                       .abortButton = abortButton,
                       .removeFilesButton = removeFilesButton,
                       .writeWCSHeadersButton = writeWCSHeadersButton});
}

std::vector<SolverTestWindow::LogLine> SolverTestWindow::logLines() const
{
    std::vector<LogLine> lines;
    // Each block is one paragraph of the log; empty ones are skipped, as in the recording view.
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        // The colour is taken from the block's first fragment, so a line in several colours
        // reports only its first.
        lines.push_back({block.text(), block.begin().fragment().charFormat().foreground().color()});
    }
    return lines;
}

QString SolverTestWindow::logText() const
{
    return log->toPlainText();
}

bool SolverTestWindow::waitForLogLines(size_t count) const
{
    return TestEnvironment::processEventsUntil([&] { return logLines().size() >= count; });
}

void SolverTestWindow::flushMainQueue()
{
    // Units run in order, so once this marker has run, everything queued before it has too.
    std::atomic<bool> reached = false;
    // Queued on the application object, so the marker runs on the main thread after everything
    // already queued there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    TestEnvironment::processEventsUntil([&] { return reached.load(); });
}

QColor SolverTestWindow::defaultColor() const
{
    // The palette's text colour stands for lines the controller left uncoloured.
    return log->palette().color(QPalette::Text);
}
