#pragma once

#include "ApplicationTray.h"

#include <QObject>

#include <memory>

class AppDelegate;
class IndexManagerDelegate;
class QMainWindow;
class QWidget;
class SolverDelegate;
class SolverWindow;
class StandardErrorLog;

namespace Ui {
class SolverWindow;
class IndexManagerWindow;
} // namespace Ui

// The interface definition: builds both windows from their .ui files with the application's
// menu bar on each, creates the three long-lived objects and the solver's window side (whose
// log also goes to standard error), hands
// them their outlets, connects the controls' actions, places the windows so that they don't
// cover each other when both open at the first start (a solver window shown first and alone
// goes to the middle of the screen), and puts up the tray icon where the desktop has a tray.
class MainInterface : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainInterface)

public:
    // `isTrayAvailable` is asked whenever the tray matters (ApplicationTray).
    explicit MainInterface(ApplicationTray::TrayQuery isTrayAvailable, QObject* parent = nullptr);
    // A desktop whose tray, or lack of one, stays for the whole run.
    explicit MainInterface(bool trayAvailable, QObject* parent = nullptr);
    ~MainInterface() override;

    AppDelegate* appDelegate() const { return m_appDelegate; }
    SolverDelegate* solver() const { return m_solver; }
    IndexManagerDelegate* indexManager() const { return m_indexManager; }
    SolverWindow* solverWindow() const { return m_solverWindow; }
    QWidget* indexManagerWindow() const { return m_indexWindow.get(); }
    ApplicationTray* tray() const { return m_tray; }

private:
    void connectSolverWindow();
    void connectIndexManagerWindow();
    void addMenuBarToIndexManagerWindow();
    void placeWindows();
    void centreSolverWindow();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<QMainWindow> m_solverMainWindow;
    std::unique_ptr<Ui::SolverWindow> m_solverUi;
    std::unique_ptr<QWidget> m_indexWindow;
    std::unique_ptr<Ui::IndexManagerWindow> m_indexUi;
    AppDelegate* m_appDelegate;
    SolverDelegate* m_solver;
    IndexManagerDelegate* m_indexManager;
    SolverWindow* m_solverWindow = nullptr;
    // What the solver controller logs to: its window, and standard error beside it.
    std::unique_ptr<StandardErrorLog> m_solverView;
    ApplicationTray* m_tray = nullptr;
};
