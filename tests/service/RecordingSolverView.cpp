/*
 * Records each call a solver controller makes on its view as an Event, in the order the main
 * thread runs them. logLines and logText rebuild the log from the recorded Log events.
 * waitForLogLines and flushMainQueue run the main thread's events so that work queued from other
 * threads reaches the record before a test looks.
 */
#include "RecordingSolverView.h"

#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <atomic>

namespace {

// Both line feeds and carriage returns end a line.
const QRegularExpression LINE_BREAK(QStringLiteral("[\\n\\r]"));

} // namespace

RecordingSolverView::~RecordingSolverView()
{
    // Window work already queued runs while the window still exists.
    flushMainQueue();
}

void RecordingSolverView::appendLog(const QString& text, const std::optional<QColor>& color)
{
    record.events.push_back({.kind = Event::Kind::Log, .text = text, .color = color});
}

void RecordingSolverView::setSolveEnabled(bool enabled)
{
    // The state and the event are both kept, so tests can check the latest value or the full
    // sequence.
    m_solveEnabled = enabled;
    record.events.push_back({.kind = Event::Kind::Solve, .text = {}, .color = {}, .enabled = enabled});
}

void RecordingSolverView::setAbortEnabled(bool enabled)
{
    m_abortEnabled = enabled;
    record.events.push_back({.kind = Event::Kind::Abort, .text = {}, .color = {}, .enabled = enabled});
}

std::vector<RecordingSolverView::LogLine> RecordingSolverView::logLines() const
{
    std::vector<LogLine> lines;
    for (const Event& event : record.events) {
        if (event.kind != Event::Kind::Log)
            continue;
        // A text view breaks lines at carriage returns too.
        for (const QString& line : event.text.split(LINE_BREAK))
            if (!line.isEmpty())
                lines.push_back({line, event.color.value_or(defaultColor())});
    }
    return lines;
}

QString RecordingSolverView::logText() const
{
    QString text;
    for (const Event& event : record.events)
        if (event.kind == Event::Kind::Log)
            text += event.text + QLatin1Char('\n');
    return text;
}

bool RecordingSolverView::waitForLogLines(size_t count) const
{
    // Counts only non-empty lines, as logLines does.
    return TestEnvironment::processEventsUntil([&] { return logLines().size() >= count; });
}

void RecordingSolverView::flushMainQueue()
{
    // Units run in order, so once this marker has run, everything queued before it has too.
    std::atomic<bool> reached = false;
    // Queued on the application object, so the marker runs on the main thread after everything
    // already queued there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    TestEnvironment::processEventsUntil([&] { return reached.load(); });
}
