#pragma once

#include <QObject>

#include <memory>

class AppDelegate;
class IndexManagerDelegate;
class QMainWindow;
class QWidget;
class SolverDelegate;

namespace Ui {
class SolverWindow;
class IndexManagerWindow;
} // namespace Ui

// The interface definition: builds both windows from their .ui files, creates the three
// long-lived objects, hands them their outlets and connects the controls' actions.
class MainInterface : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainInterface)

public:
    explicit MainInterface(QObject* parent = nullptr);
    ~MainInterface() override;

    AppDelegate* appDelegate() const { return m_appDelegate; }
    SolverDelegate* solver() const { return m_solver; }
    IndexManagerDelegate* indexManager() const { return m_indexManager; }
    QMainWindow* solverWindow() const { return m_solverWindow.get(); }
    QWidget* indexManagerWindow() const { return m_indexWindow.get(); }

private:
    void connectSolverWindow();
    void connectIndexManagerWindow();

    std::unique_ptr<QMainWindow> m_solverWindow;
    std::unique_ptr<Ui::SolverWindow> m_solverUi;
    std::unique_ptr<QWidget> m_indexWindow;
    std::unique_ptr<Ui::IndexManagerWindow> m_indexUi;
    AppDelegate* m_appDelegate;
    SolverDelegate* m_solver;
    IndexManagerDelegate* m_indexManager;
};
