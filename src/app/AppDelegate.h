#pragma once

#include <QObject>
#include <QString>

#include <optional>

class IndexManagerDelegate;
class SolverDelegate;
class SolverWindow;

// Turns the application's launch into the system's start-up. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppDelegate)

public:
    explicit AppDelegate(QObject* parent = nullptr);

    // Connected by the interface definition before launching finishes; set for the whole run.
    SolverDelegate* solver = nullptr;
    // The solver controller's window side, whose show action the launch runs.
    SolverWindow* solverWindow = nullptr;
    IndexManagerDelegate* indexManager = nullptr;

    void openProductPage();
    void openSolverSuiteSite();

    // Before any window exists.
    void applicationWillFinishLaunching();
    // The start-up sequence, run as the first event of the loop.
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}

    // Creates `folder`, then migrates `legacyFolder` into it. Gives the one error that went to
    // the system log as "I/O failed …", or nothing.
    static std::optional<QString> prepareWorkspace(const QString& folder, const QString& legacyFolder);
};
