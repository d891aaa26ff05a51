#include "AppDelegate.h"

#include "Defaults.h"
#include "FileManager.h"
#include "ImageLoader.h"
#include "IndexManagerDelegate.h"
#include "RawImageRep.h"
#include "SolverDelegate.h"
#include "SolverWindow.h"
#include "SystemLog.h"
#include "WebAddresses.h"
#include "Workspace.h"
#include "WorkspacePaths.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <memory>

namespace {

// The run's background activity: a token made at start-up and held until the process ends.
// Nothing is asked of the system for it; it records that the service runs for the whole session.
struct ActivityToken {
    QString reason;
};

std::unique_ptr<ActivityToken>& activity()
{
    static std::unique_ptr<ActivityToken> token;
    return token;
}

std::optional<QString> logIoFailure(const QString& error)
{
    SystemLog::write(("I/O failed " + error).toStdString());
    return error;
}

void openWebPage(const QUrl& url)
{
    WORKSPACE().openURL(url);
}

} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

void AppDelegate::openProductPage()
{
    openWebPage(PRODUCT_PAGE_URL());
}

void AppDelegate::openSolverSuiteSite()
{
    openWebPage(SOLVER_SUITE_URL());
}

void AppDelegate::applicationWillFinishLaunching()
{
    // Qt's own per-application folders then lie under "ORVENNA/Noctiplex", as the settings do;
    // without it Qt's data folder would be LEGACY_FOLDER, which every start-up empties.
    QCoreApplication::setOrganizationName(QLatin1String(Defaults::ORGANISATION));
    ImageLoader::registerImageRepClass<RawImageRep>();
}

std::optional<QString> AppDelegate::prepareWorkspace(const QString& folder, const QString& legacyFolder)
{
    QString error;
    if (!FILE_MANAGER().createDirectory(folder, &error))
        return logIoFailure(error);

    const std::optional<QStringList> entries = FILE_MANAGER().contentsOfDirectory(legacyFolder);
    if (!entries)
        return std::nullopt;
    for (const QString& entry : *entries) {
        const QString name = QFileInfo(entry).fileName();
        const bool ok = name.endsWith(QStringLiteral(".fits"))
                            ? FILE_MANAGER().moveItem(entry, folder + QLatin1Char('/') + name, &error)
                            : FILE_MANAGER().removeItem(entry, &error);
        if (!ok)
            return logIoFailure(error);
    }
    return std::nullopt;
}

void AppDelegate::applicationDidFinishLaunching()
{
    prepareWorkspace(FOLDER(), LEGACY_FOLDER());
    activity() = std::make_unique<ActivityToken>(ActivityToken{QStringLiteral("Solving service")});

    indexManager->showIfNoIndexFound();
    solverWindow->show();
    solver->startServer();
}
