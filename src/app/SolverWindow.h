#pragma once

#include "SolverView.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class ClaimGuard;
class QAbstractButton;
class QAction;
class QCheckBox;
class QMainWindow;
class QPlainTextEdit;
class SolvePanel;
class SolverDelegate;

// The solver window's controls, connected once when the interface is loaded.
struct SolverOutlets {
    QMainWindow* window = nullptr;
    QPlainTextEdit* logText = nullptr;
    QAction* solveMenu = nullptr;
    QAction* abortMenu = nullptr;
    QAbstractButton* solveButton = nullptr;
    QAbstractButton* abortButton = nullptr;
    QCheckBox* removeFilesButton = nullptr;
    QCheckBox* writeWCSHeadersButton = nullptr;
};

// The window side of the solver controller: shows the controller's log and controls in the
// widgets, and carries the four actions that the window's controls send. Main thread only.
class SolverWindow : public QObject, public SolverView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SolverWindow)

public:
    // The log keeps this many lines, dropping the oldest, as a terminal keeps its scroll-back.
    static constexpr int LOG_LINES_KEPT = 10000;

    SolverWindow(SolverDelegate& solver, const SolverOutlets& outlets, QObject* parent = nullptr);

    QMainWindow* window() const { return m_outlets.window; }

    void appendLog(const QString& text, const std::optional<QColor>& color) override;
    void setSolveEnabled(bool enabled) override;
    void setAbortEnabled(bool enabled) override;
    bool removeFilesChecked() const override;

    // Shows the open panel on the window and returns; the flow goes on in the panels'
    // completions. The solver is claimed when an image is confirmed, and stays claimed while the
    // save panel is shown; a claim refused there logs "Solver busy" in red. The save panel opens
    // in the image's folder.
    void solve();
    // Terminates the running program, whichever front end's job runs it.
    void abort();
    // Sets both checkboxes from the settings and brings the window to the front.
    void show();
    // Stores both checkboxes in the settings; the mixed state stores false.
    void saveState();

private:
    void imageConfirmed(const SolvePanel& panel, int response);
    void askForOutputFile(std::shared_ptr<ClaimGuard> claim, const QString& image, const QString& folder);
    void startJob(ClaimGuard& claim, const QString& image, const std::optional<QString>& output);

    SolverDelegate& m_solver;
    SolverOutlets m_outlets;
    // Where the open panel starts: the folder of the image last picked, at first the home folder.
    QString m_lastFolder;
};
