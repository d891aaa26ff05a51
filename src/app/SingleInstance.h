#pragma once

// Makes this process the one instance of Noctiplex on its workspace, before anything touches the
// workspace: takes the lock beside the workspace folder and holds it until the process ends. When
// another process holds it ("Noctiplex is already running (process N)"), or it cannot be taken,
// the process says so on standard error and, when there is a display, in a message box, and ends
// with status 1, having changed nothing on disk. Main thread, with the QApplication made.
void becomeTheOnlyInstance();
