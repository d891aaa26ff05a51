#include "SolverDelegate.h"

#include "Constants.h"
#include "MainQueue.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QMainWindow>
#include <QPalette>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

namespace {

QString withoutLineFeeds(QString text)
{
    return text.remove(QLatin1Char('\n'));
}

} // namespace

SolverDelegate::SolverDelegate(QObject* parent) : QObject(parent) {}

SolverDelegate::~SolverDelegate() = default;

void SolverDelegate::setOutlets(const SolverOutlets& outlets)
{
    m_outlets = outlets;
}

QString SolverDelegate::statusText(Status status)
{
    switch (status) {
    case Status::Ready:
        return QStringLiteral("ready");
    case Status::Busy:
        return QStringLiteral("busy");
    case Status::Done:
        return QStringLiteral("done");
    case Status::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

void SolverDelegate::queueLogLine(const QString& text, std::optional<QColor> color)
{
    QTextEdit* log = m_outlets.logText;
    if (!log)
        return;
    MainQueue::post([log, line = text + QLatin1Char('\n'), color] {
        QTextCharFormat format;
        format.setForeground(color.value_or(log->palette().color(QPalette::Text)));
        QTextCursor cursor(log->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(line, format);
        log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    });
}

void SolverDelegate::queueControls(bool busy)
{
    MainQueue::post([outlets = m_outlets, busy] {
        if (outlets.solveMenu)
            outlets.solveMenu->setEnabled(!busy);
        if (outlets.solveButton)
            outlets.solveButton->setEnabled(!busy);
        if (outlets.abortMenu)
            outlets.abortMenu->setEnabled(busy);
        if (outlets.abortButton)
            outlets.abortButton->setEnabled(busy);
    });
}

void SolverDelegate::setStatusLocked(Status status, const std::optional<QString>& message, const QColor& color)
{
    if (message)
        m_message = withoutLineFeeds(*message);
    m_status = status;
    if (message)
        queueLogLine(*message, color);
    queueControls(status == Status::Busy);
}

void SolverDelegate::append(const QString& text, std::optional<QColor> color)
{
    queueLogLine(text, color);
}

void SolverDelegate::done(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Done, message, GREEN());
}

void SolverDelegate::busy(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Busy, message, YELLOW());
}

void SolverDelegate::failed(std::optional<QString> message)
{
    std::lock_guard lock(stateLock);
    setStatusLocked(Status::Failed, message, RED());
}

bool SolverDelegate::claim(const QString& message)
{
    std::lock_guard lock(stateLock);
    if (m_status == Status::Busy)
        return false;
    m_statusBeforeClaim = m_status;
    m_messageBeforeClaim = m_message;
    setStatusLocked(Status::Busy, message, YELLOW());
    return true;
}

void SolverDelegate::releaseClaim()
{
    std::lock_guard lock(stateLock);
    m_status = m_statusBeforeClaim;
    m_message = m_messageBeforeClaim;
    queueControls(false);
}

void SolverDelegate::serviceFailed(const QString& message)
{
    std::lock_guard lock(stateLock);
    if (m_status == Status::Busy)
        queueLogLine(message, RED());
    else
        setStatusLocked(Status::Failed, message, RED());
}

StatusSnapshot SolverDelegate::statusSnapshot() const
{
    std::lock_guard lock(stateLock);
    return {.status = statusText(m_status),
            .message = m_message,
            .raCenter = raCenter,
            .decCenter = decCenter,
            .orientation = orientation,
            .pixelScale = pixelScale};
}

std::shared_ptr<Process> SolverDelegate::task() const
{
    std::lock_guard lock(stateLock);
    return m_task;
}

void SolverDelegate::setTask(std::shared_ptr<Process> task)
{
    std::lock_guard lock(stateLock);
    m_task = std::move(task);
}

void SolverDelegate::setSolutionValue(SolutionValue which, std::optional<double> value)
{
    std::lock_guard lock(stateLock);
    switch (which) {
    case SolutionValue::RaCenter:
        raCenter = value;
        break;
    case SolutionValue::DecCenter:
        decCenter = value;
        break;
    case SolutionValue::Orientation:
        orientation = value;
        break;
    case SolutionValue::PixelScale:
        pixelScale = value;
        break;
    }
}

void SolverDelegate::clearSolution()
{
    std::lock_guard lock(stateLock);
    raCenter.reset();
    decCenter.reset();
    orientation.reset();
    pixelScale.reset();
}

void SolverDelegate::show()
{
    m_outlets.removeFilesButton->setCheckState(DEFAULTS().boolForKey(QStringLiteral("removeCreatedFiles")) ? Qt::Checked
                                                                                                           : Qt::Unchecked);
    m_outlets.writeWCSHeadersButton->setCheckState(
        DEFAULTS().boolForKey(QStringLiteral("writeWCSHeaders")) ? Qt::Checked : Qt::Unchecked);
    m_outlets.window->show();
    m_outlets.window->raise();
    m_outlets.window->activateWindow();
}

void SolverDelegate::saveState()
{
    DEFAULTS().setBool(QStringLiteral("removeCreatedFiles"), m_outlets.removeFilesButton->checkState() == Qt::Checked);
    DEFAULTS().setBool(QStringLiteral("writeWCSHeaders"), m_outlets.writeWCSHeadersButton->checkState() == Qt::Checked);
}
