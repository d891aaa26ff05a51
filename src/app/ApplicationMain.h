#pragma once

class QApplication;

// Runs the application on the QApplication that main made: names it, loads the interface, sends
// the launch messages and runs the main loop. It does not return: when the loop ends, the
// process ends at once.
[[noreturn]] void applicationMain(QApplication& app);
