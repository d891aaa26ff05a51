/*
 * Builds synthetic sky images for tests by running the `skyfield` program and reading back its
 * star count, links the installed Tycho-2 index files into a folder, and measures angular
 * distances on the sky. render() passes a Field to the program as command-line arguments, drains
 * the program's output until it ends, waits for it to exit, and then parses the ".truth" file
 * written next to the image. installIndexes() and separation() stand alone.
 */
#include "SkyField.h"

#include "Process.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unistd.h>

namespace {

// The tool finds the suite's query-starkd on this path.
const char* const TOOL_PATH = "PATH=/usr/bin:/bin";
// The "%1" is replaced by each scale from FIRST_SCALE to LAST_SCALE, so scale 10 names
// ".../index-tycho2-10.littleendian.fits".
const char* const INDEX_SOURCE = "/usr/share/astrometry/index-tycho2-%1.littleendian.fits";
constexpr int FIRST_SCALE = 10;
constexpr int LAST_SCALE = 19;

double radians(double degrees)
{
    // Converts degrees to radians, as needed by std::sin, std::cos and std::acos.
    return degrees * std::numbers::pi / 180.0;
}

} // namespace

namespace SkyField {

Field standardField()
{
    // At 10 arcsec per pixel, 1024 x 768 pixels cover 10240 x 7680 arcsec, about 2.84 x 2.13
    // degrees.
    return {.ra = 83.8, .dec = -5.2, .scale = 10.0, .rotation = 30.0, .width = 1024, .height = 768};
}

std::optional<Rendered> render(const QString& imagePath, const Field& field)
{
    const QString tool = QStringLiteral(SKYFIELD_PROGRAM);
    // Doubles are written with 17 significant digits, so the program reads back exactly the values
    // in `field`.
    QStringList args{QStringLiteral("--ra"),       QString::number(field.ra, 'g', 17),
                     QStringLiteral("--dec"),      QString::number(field.dec, 'g', 17),
                     QStringLiteral("--scale"),    QString::number(field.scale, 'g', 17),
                     QStringLiteral("--rotation"), QString::number(field.rotation, 'g', 17),
                     QStringLiteral("--width"),    QString::number(field.width),
                     QStringLiteral("--height"),   QString::number(field.height),
                     QStringLiteral("--seed"),     QString::number(field.seed),
                     QStringLiteral("--output"),   imagePath};
    if (field.flip)
        args << QStringLiteral("--flip");
    // Our own child process, not QProcess: after a QProcess start the thread sanitizer missed the
    // calling thread's later mutex locks and reported false races.
    Process process;
    QString error;
    if (!process.start(tool, args, QDir::rootPath(), {QString::fromLatin1(TOOL_PATH)}, &error))
        return std::nullopt;
    char buffer[4096];
    // Reads and discards the child's output until end of file or an error, so the child never
    // stalls on a full pipe before wait() is reached.
    while (read(process.outputFd(), buffer, sizeof buffer) > 0) {
    }
    process.closeOutput();
    if (process.wait() != 0)
        return std::nullopt;

    // Only the "stars=" line is read; the other keys are skipped, and a missing or unparsable
    // value leaves stars at 0 or at whatever toInt() gives.
    Rendered rendered{.imagePath = imagePath, .truthPath = imagePath + QStringLiteral(".truth")};
    QFile truth(rendered.truthPath);
    if (!truth.open(QIODevice::ReadOnly))
        return std::nullopt;
    while (!truth.atEnd()) {
        const QByteArray line = truth.readLine().trimmed();
        if (line.startsWith("stars="))
            rendered.stars = line.mid(6).toInt();
    }
    return rendered;
}

bool installIndexes(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return false;
    for (int scale = FIRST_SCALE; scale <= LAST_SCALE; ++scale) {
        // Scale 10 gives the link "index-4110.fits" and scale 19 gives "index-4119.fits"; an
        // existing file with that name is removed first so the link can be made again.
        const QString link = folder + QStringLiteral("/index-41%1.fits").arg(scale);
        QFile::remove(link);
        if (!QFile::link(QString::fromLatin1(INDEX_SOURCE).arg(scale), link))
            return false;
    }
    return true;
}

double separation(double ra1, double dec1, double ra2, double dec2)
{
    // Uses the spherical law of cosines; for example, (0, 0) and (90, 0) give a cosine of 0, which
    // is 90 degrees.
    const double cosine = std::sin(radians(dec1)) * std::sin(radians(dec2)) +
                          std::cos(radians(dec1)) * std::cos(radians(dec2)) * std::cos(radians(ra1 - ra2));
    // The clamp stops rounding from pushing the cosine just past ±1, which would make acos return
    // NaN for equal or opposite points.
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

} // namespace SkyField
