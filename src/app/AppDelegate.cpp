#include "AppDelegate.h"

#include "Constants.h"
#include "ImageLoader.h"
#include "IndexManagerDelegate.h"
#include "RawImageRep.h"
#include "SolverDelegate.h"
#include "SolverWindow.h"
#include "SystemLog.h"

#include <QFileInfo>

#include <memory>

namespace {

// Linux has no App Nap to hold off; the token only marks that the run is one long activity.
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
