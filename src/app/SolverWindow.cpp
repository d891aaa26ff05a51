#include "SolverWindow.h"

#include "ClaimGuard.h"
#include "Defaults.h"
#include "LogColours.h"
#include "SolvePanel.h"
#include "SolverDelegate.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QPalette>
#include <QScrollBar>
#include <QTextCursor>
#include <QPlainTextEdit>

namespace {

const QString MANUAL_REQUEST = QStringLiteral("\nProcessing manual request");
const QString WRITE_WCS_HEADERS = QStringLiteral("writeWCSHeaders");
const QString REMOVE_CREATED_FILES = QStringLiteral("removeCreatedFiles");

// A panel's completion is a Qt slot, which no exception may leave. By the time one is caught
// here the claim guard has given the claim back, and a job that could not start has said so in
// the log.
template <typename Work>
void completeQuietly(Work&& work) noexcept
{
    try {
        work();
    } catch (const std::exception&) {
    }
}

Qt::CheckState checkStateFor(bool on)
{
    return on ? Qt::Checked : Qt::Unchecked;
}

} // namespace

SolverWindow::SolverWindow(SolverDelegate& solver, const SolverOutlets& outlets, QObject* parent)
    : QObject(parent), m_solver(solver), m_outlets(outlets), m_lastFolder(QDir::homePath())
{
    // One more block than lines: the line feed of the last line opens an empty one. A plain text
    // document drops its first block without laying out the rest again, so a program that floods
    // the log costs each line a constant time.
    m_outlets.logText->document()->setMaximumBlockCount(LOG_LINES_KEPT + 1);
}

void SolverWindow::appendLog(const QString& text, const std::optional<QColor>& color)
{
    QPlainTextEdit* log = m_outlets.logText;
    QTextCharFormat format;
    format.setForeground(color.value_or(log->palette().color(QPalette::Text)));
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + QLatin1Char('\n'), format);
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void SolverWindow::setSolveEnabled(bool enabled)
{
    m_outlets.solveMenu->setEnabled(enabled);
    m_outlets.solveButton->setEnabled(enabled);
}

void SolverWindow::setAbortEnabled(bool enabled)
{
    m_outlets.abortMenu->setEnabled(enabled);
    m_outlets.abortButton->setEnabled(enabled);
}

bool SolverWindow::removeFilesChecked() const
{
    return m_outlets.removeFilesButton->checkState() == Qt::Checked;
}

void SolverWindow::solve()
{
    auto* panel = new SolvePanel(SolvePanel::Kind::OpenImage, QStringLiteral("Solve Image"),
                                 QStringLiteral("Select image file"), m_outlets.window);
    panel->setDirectory(m_lastFolder);
    connect(panel, &QFileDialog::finished, this,
            [this, panel](int response) { completeQuietly([&] { imageConfirmed(*panel, response); }); });
    panel->open();
}

void SolverWindow::imageConfirmed(const SolvePanel& panel, int response)
{
    const std::optional<QString> image = panel.pickedFile(response);
    if (!image)
        return;
    // A path typed in whole leaves the panel's own folder where it was.
    const QString folder = QFileInfo(*image).absolutePath();
    m_lastFolder = folder;
    auto claim = std::make_shared<ClaimGuard>(m_solver, MANUAL_REQUEST);
    if (!claim->held()) {
        m_solver.append(QStringLiteral("Solver busy"), RED());
        return;
    }
    if (!DEFAULTS().boolForKey(WRITE_WCS_HEADERS))
        startJob(*claim, *image, std::nullopt);
    else
        askForOutputFile(std::move(claim), *image, folder);
}

void SolverWindow::askForOutputFile(std::shared_ptr<ClaimGuard> claim, const QString& image, const QString& folder)
{
    auto* panel = new SolvePanel(SolvePanel::Kind::SaveFits, QStringLiteral("Save FITS File with WCS Header"),
                                 QStringLiteral("Select output file"), m_outlets.window);
    panel->setDirectory(folder);
    panel->selectFile(SolvePanel::defaultOutputName(image));
    // The completion takes the claim over; should it never run, the claim goes with the panel.
    connect(panel, &QFileDialog::finished, this, [this, panel, image, claim](int response) {
        ClaimGuard held = std::move(*claim);
        completeQuietly([&] {
            if (const std::optional<QString> output = panel->pickedFile(response))
                startJob(held, image, *output);
        });
    });
    panel->open();
}

void SolverWindow::startJob(ClaimGuard& claim, const QString& image, const std::optional<QString>& output)
{
    m_solver.solvePath(image, output);
    claim.handOver();
}

void SolverWindow::abort()
{
    m_solver.abort();
}

void SolverWindow::show()
{
    m_outlets.removeFilesButton->setCheckState(checkStateFor(DEFAULTS().boolForKey(REMOVE_CREATED_FILES)));
    m_outlets.writeWCSHeadersButton->setCheckState(checkStateFor(DEFAULTS().boolForKey(WRITE_WCS_HEADERS)));
    m_outlets.window->show();
    m_outlets.window->raise();
    m_outlets.window->activateWindow();
}

void SolverWindow::saveState()
{
    DEFAULTS().setBool(REMOVE_CREATED_FILES, m_outlets.removeFilesButton->checkState() == Qt::Checked);
    DEFAULTS().setBool(WRITE_WCS_HEADERS, m_outlets.writeWCSHeadersButton->checkState() == Qt::Checked);
}
