/*
 * Takes the workspace lock through InstanceLock and returns once it is taken. Otherwise it ends
 * the process with status 1, giving the holding process or the failure reason on standard error
 * and, where there is a display, in a warning box.
 */
#include "SingleInstance.h"

#include "InstanceLock.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace {

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

[[noreturn]] void refuseToStart(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (hasDisplay())
        QMessageBox::warning(nullptr, QApplication::applicationName(), text);
    // quick_exit runs no static destructors or atexit handlers and need not flush, so all streams
    // are flushed here first.
    std::fflush(nullptr);
    std::quick_exit(EXIT_FAILURE);
}

} // namespace

void becomeTheOnlyInstance()
{
    const InstanceLock::Outcome lock = InstanceLock::acquire(WORKSPACE_LOCK());
    switch (lock.state) {
    case InstanceLock::Outcome::State::Taken:
        return;
    case InstanceLock::Outcome::State::HeldByAnother:
        refuseToStart(QStringLiteral("Noctiplex is already running (process %1)").arg(lock.holder));
    case InstanceLock::Outcome::State::Failed:
        refuseToStart(
            QStringLiteral("Noctiplex can't lock its workspace \"%1\": %2").arg(WORKSPACE_LOCK(), lock.reason));
    }
}
