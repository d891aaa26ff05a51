// Fetches index-4119.fits through the real index manager window (offscreen) from the 4100
// base URL given as the only argument, into the workspace folder under $XDG_DATA_HOME.
// Prints "bytes seconds peak-RSS-KiB" on one line.

#include "WebAddresses.h"
#include "IndexManagerDelegate.h"
#include "MainInterface.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Also the checkbox text that selects the file below.
const char* const FILE_NAME = "index-4119.fits";

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and holds the process's peak, window setup included.
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <base URL of the 4100 series>\n", argv[0]);
        return 2;
    }
    MainInterface interface{false};
    IndexManagerDelegate& delegate = *interface.indexManager();
    // The argument replaces the 4100 server, and the 4200 server stays at its default.
    delegate.setIndexServers(QUrl(QString::fromLocal8Bit(argv[1])), INDEX_SERVER_4200_URL());
    QDir().mkpath(FOLDER());
    const QString destination = FOLDER() + QLatin1Char('/') + QLatin1String(FILE_NAME);
    // Removed first so the whole file is fetched again and the printed size is this run's.
    QFile::remove(destination);

    QWidget* window = interface.indexManagerWindow();
    for (QCheckBox* checkbox : window->findChildren<QCheckBox*>())
        checkbox->setCheckState(checkbox->text() == QLatin1String(FILE_NAME) ? Qt::Checked : Qt::PartiallyChecked);

    QElapsedTimer timer;
    int result = 1;
    // "Done" means success; a text ending in " - failed" quits with result 1; any other status
    // keeps the loop running.
    QObject::connect(&delegate, &IndexManagerDelegate::statusChanged, [&](const QString& text) {
        if (text == QLatin1String("Done")) {
            result = 0;
            app.quit();
        } else if (text.endsWith(QLatin1String(" - failed"))) {
            app.quit();
        }
    });
    timer.start();
    window->findChild<QPushButton*>(QStringLiteral("goButton"))->click();
    app.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;

    // The size is printed even on failure, and QFileInfo gives 0 for a missing file.
    std::printf("%lld %.3f %ld\n", static_cast<long long>(QFileInfo(destination).size()), seconds, peakResidentKiB());
    QFile::remove(destination);
    return result;
}
