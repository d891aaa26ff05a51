// skyfield: renders a synthetic sky image from a star catalogue, for tests and benchmarks.
//
//   skyfield --ra DEG --dec DEG --scale ARCSEC_PER_PX --output FILE.fits
//            [--rotation DEG] [--width PX] [--height PX] [--flip] [--seed N] [--catalogue INDEX.fits]
//
// Star positions and magnitudes come from the solver suite's query-starkd on an index file.
// The image is a 16-bit FITS file (BITPIX 16, BZERO 32768); the true solution goes to
// FILE.fits.truth as key=value lines (ra, dec, scale, rotation, width, height, flip, stars).
// The projection is gnomonic; with rotation 0 and no flip north is up (+y) and east left (-x).

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTextStream>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

namespace {

// Used as the star source unless --catalogue names another file.
const char* const DEFAULT_CATALOGUE = "/usr/share/astrometry/index-tycho2-10.littleendian.fits";
const char* const QUERY_PROGRAM = "query-starkd";
// If query-starkd cannot be started or runs longer than this, waitForFinished returns false and
// queryStars reports failure.
constexpr int QUERY_TIMEOUT_MS = 60'000;

// Every pixel starts as a Gaussian sample with this mean and NOISE_SIGMA as its standard
// deviation, before any starlight is added.
constexpr double BACKGROUND = 1000.0;
constexpr double NOISE_SIGMA = 8.0;
// Each star is drawn as a circular Gaussian of this width; with 5 sigmas, ceil(5 × 1.4) makes each
// star reach 7 pixels from its centre.
constexpr double PSF_SIGMA_PX = 1.4;
constexpr double PSF_EXTENT_SIGMAS = 5.0;
// Total counts of a star of REFERENCE_MAGNITUDE.
constexpr double REFERENCE_MAGNITUDE = 12.0;
// Flux scales by 10^(-0.4 × Δmag), so a magnitude 7 star gets 3000 × 100 = 300000 counts in total
// and a magnitude 13 star about 1194.
constexpr double REFERENCE_FLUX = 3000.0;
// Pixel values are clamped to this ceiling, the largest unsigned 16-bit value, before they are
// written.
constexpr double MAX_COUNT = 65535.0;

// The parsed command line; its fields and defaults match SkyField::Field, plus the catalogue path
// and the output path.
struct Options {
    double ra = 0;
    double dec = 0;
    double scale = 0;
    double rotation = 0;
    int width = 1024;
    int height = 768;
    bool flip = false;
    unsigned seed = 1;
    QString catalogue = QString::fromLatin1(DEFAULT_CATALOGUE);
    QString output;
};

struct Star {
    double ra;
    double dec;
    double magnitude;
};

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180.0;
}

// Parses the arguments from args[1] onwards, skipping the program name. Any option except --flip
// consumes the next argument as its value. It fails on an unknown option, a missing value or an
// unparsable number. When an option is repeated, its last value is kept.
std::optional<Options> parseOptions(const QStringList& args)
{
    Options options;
    bool haveRa = false, haveDec = false, haveScale = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString& name = args[i];
        if (name == QLatin1String("--flip")) {
            options.flip = true;
            continue;
        }
        if (i + 1 >= args.size())
            return std::nullopt;
        const QString value = args[++i];
        // Options that take a string leave ok true, so only the numeric ones can fail here.
        bool ok = true;
        if (name == QLatin1String("--ra"))
            options.ra = value.toDouble(&ok), haveRa = true;
        else if (name == QLatin1String("--dec"))
            options.dec = value.toDouble(&ok), haveDec = true;
        else if (name == QLatin1String("--scale"))
            options.scale = value.toDouble(&ok), haveScale = true;
        else if (name == QLatin1String("--rotation"))
            options.rotation = value.toDouble(&ok);
        else if (name == QLatin1String("--width"))
            options.width = value.toInt(&ok);
        else if (name == QLatin1String("--height"))
            options.height = value.toInt(&ok);
        else if (name == QLatin1String("--seed"))
            options.seed = value.toUInt(&ok);
        else if (name == QLatin1String("--catalogue"))
            options.catalogue = value;
        else if (name == QLatin1String("--output"))
            options.output = value;
        else
            return std::nullopt;
        if (!ok)
            return std::nullopt;
    }
    // The options --ra, --dec, --scale and --output are required, and scale, width and height must
    // be positive because project and the pixel buffer divide or size by them.
    if (!haveRa || !haveDec || !haveScale || options.output.isEmpty() || options.scale <= 0 || options.width <= 0
        || options.height <= 0)
        return std::nullopt;
    return options;
}

// The catalogue's stars within `radius` degrees of the centre.
std::optional<std::vector<Star>> queryStars(const Options& options, double radius)
{
    QProcess query;
    // Passes the field centre, the search radius and the catalogue path, each number with 17
    // significant digits.
    query.start(QString::fromLatin1(QUERY_PROGRAM),
                {QStringLiteral("-r"), QString::number(options.ra, 'g', 17), QStringLiteral("-d"),
                 QString::number(options.dec, 'g', 17), QStringLiteral("-R"), QString::number(radius, 'g', 17),
                 QStringLiteral("-T"), options.catalogue});
    if (!query.waitForFinished(QUERY_TIMEOUT_MS) || query.exitStatus() != QProcess::NormalExit
        || query.exitCode() != 0) {
        std::fprintf(stderr, "skyfield: %s failed: %s\n", QUERY_PROGRAM, query.readAllStandardError().constData());
        return std::nullopt;
    }
    std::vector<Star> stars;
    QTextStream lines(query.readAllStandardOutput());
    QString line;
    // Each usable line is comma-separated with ra, dec and magnitude as its first three fields.
    // Lines starting with '#', lines with fewer than three fields and lines whose fields are not
    // numbers are dropped silently.
    while (lines.readLineInto(&line)) {
        if (line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (fields.size() < 3)
            continue;
        bool okRa = false, okDec = false, okMag = false;
        const Star star{fields[0].trimmed().toDouble(&okRa), fields[1].trimmed().toDouble(&okDec),
                        fields[2].trimmed().toDouble(&okMag)};
        if (okRa && okDec && okMag)
            stars.push_back(star);
    }
    return stars;
}

// Gnomonic projection of a star onto the pixel grid (FITS convention: y grows upwards);
// nothing for a star on the far side of the sky.
std::optional<std::pair<double, double>> project(const Options& options, const Star& star)
{
    // `cosc` is the cosine of the star's angular distance from the field centre; a star 90 degrees
    // or more away has no gnomonic image.
    const double d0 = radians(options.dec), d = radians(star.dec), dra = radians(star.ra - options.ra);
    const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(dra);
    if (cosc <= 0)
        return std::nullopt;
    // xi and eta are the projected offsets in radians, with xi growing toward east and eta toward
    // north.
    const double xi = std::cos(d) * std::sin(dra) / cosc;
    const double eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(dra)) / cosc;
    // There are 206264.8 arcsec in a radian, so at 10 arcsec per pixel one radian spans about
    // 20626 pixels.
    const double pixelsPerRadian = 180.0 / std::numbers::pi * 3600.0 / options.scale;
    // Negating xi puts east on the left, so with rotation 0 and no flip, north is +y.
    const double u = -xi * pixelsPerRadian, v = eta * pixelsPerRadian;
    const double theta = radians(options.rotation);
    // Rotates counterclockwise by `rotation`; the flip mirrors x after the rotation.
    double x = u * std::cos(theta) - v * std::sin(theta);
    const double y = u * std::sin(theta) + v * std::cos(theta);
    if (options.flip)
        x = -x;
    // FITS pixel centres are at 1..N; the reference point is the image centre.
    return std::pair{x + (options.width + 1) / 2.0 - 1.0, y + (options.height + 1) / 2.0 - 1.0};
}

// Adds each star's Gaussian profile into `pixels`, a row-major buffer of width × height, and
// returns how many star centres fall on the image. That count is written to the truth file as
// "stars".
int renderStars(const Options& options, const std::vector<Star>& stars, std::vector<double>& pixels)
{
    const int extent = static_cast<int>(std::ceil(PSF_EXTENT_SIGMAS * PSF_SIGMA_PX));
    // This normalisation makes the Gaussian integrate to 1, so each star adds about its whole flux
    // to the image, less what falls off the edges.
    const double norm = 1.0 / (2.0 * std::numbers::pi * PSF_SIGMA_PX * PSF_SIGMA_PX);
    int drawn = 0;
    for (const Star& star : stars) {
        const auto position = project(options, star);
        if (!position)
            continue;
        const auto [cx, cy] = *position;
        // Stars up to `extent` pixels outside the image are still drawn, because part of their
        // light lands on the edge pixels.
        if (cx < -extent || cy < -extent || cx > options.width + extent || cy > options.height + extent)
            continue;
        const double flux = REFERENCE_FLUX * std::pow(10.0, -0.4 * (star.magnitude - REFERENCE_MAGNITUDE));
        // The box of 2 × extent + 1 pixels around the centre is clipped to the image; size_t
        // indexing keeps y × width from overflowing int.
        for (int y = std::max(0, int(cy) - extent); y <= std::min(options.height - 1, int(cy) + extent); ++y)
            for (int x = std::max(0, int(cx) - extent); x <= std::min(options.width - 1, int(cx) + extent); ++x) {
                const double dx = x - cx, dy = y - cy;
                pixels[size_t(y) * options.width + x] +=
                    flux * norm * std::exp(-(dx * dx + dy * dy) / (2 * PSF_SIGMA_PX * PSF_SIGMA_PX));
            }
        // Only stars whose centre lies inside [0, width) × [0, height) are counted, so stars that
        // only spill light onto the edge are left out.
        if (cx >= 0 && cy >= 0 && cx < options.width && cy < options.height)
            ++drawn;
    }
    return drawn;
}

// Rounds each pixel to the nearest integer and clamps it to 0..65535. It then creates the file,
// the 2-D image and the data through cfitsio.
bool writeFits(const Options& options, const std::vector<double>& pixels)
{
    std::vector<unsigned short> counts(pixels.size());
    std::transform(pixels.begin(), pixels.end(), counts.begin(), [](double value) {
        return static_cast<unsigned short>(std::clamp(std::round(value), 0.0, MAX_COUNT));
    });
    const QByteArray path = "!" + QFile::encodeName(options.output); // "!" overwrites
    fitsfile* file = nullptr;
    // Each cfitsio call does nothing when `status` is already nonzero, so the first error is kept
    // and the later steps are skipped.
    int status = 0;
    long axes[2] = {options.width, options.height};
    fits_create_file(&file, path.constData(), &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_img(file, TUSHORT, 1, static_cast<LONGLONG>(counts.size()), counts.data(), &status);
    // Closing uses its own status so the file is closed even after an earlier failure. The earlier
    // error is the one reported when both fail.
    int closeStatus = 0;
    if (file)
        fits_close_file(file, &closeStatus);
    if (status || closeStatus) {
        fits_report_error(stderr, status ? status : closeStatus);
        return false;
    }
    return true;
}

// Writes the true solution with 17 significant digits, so readers recover the exact doubles.
// `stars` is the count returned by renderStars.
bool writeTruth(const Options& options, int stars)
{
    QFile file(options.output + QStringLiteral(".truth"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&file);
    out << "ra=" << QString::number(options.ra, 'g', 17) << '\n'
        << "dec=" << QString::number(options.dec, 'g', 17) << '\n'
        << "scale=" << QString::number(options.scale, 'g', 17) << '\n'
        << "rotation=" << QString::number(options.rotation, 'g', 17) << '\n'
        << "width=" << options.width << '\n'
        << "height=" << options.height << '\n'
        << "flip=" << (options.flip ? 1 : 0) << '\n'
        << "stars=" << stars << '\n';
    // The flush pushes buffered text to the file before error() is checked, so a failed write is
    // detected here rather than lost at close.
    out.flush();
    return file.error() == QFile::NoError;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const std::optional<Options> options = parseOptions(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr, "usage: skyfield --ra DEG --dec DEG --scale ARCSEC_PER_PX --output FILE.fits "
                             "[--rotation DEG] [--width PX] [--height PX] [--flip] [--seed N] [--catalogue FILE]\n");
        // Exit code 2 means bad arguments; 1 means the query or a write failed.
        return 2;
    }
    // For 1024 x 768 pixels at 10 arcsec per pixel, hypot gives 1280, so the half-diagonal is 640
    // pixels, about 1.78 degrees. The 5% margin makes the radius about 1.87 degrees, which reaches
    // past the corners.
    const double halfDiagonal = std::hypot(options->width, options->height) / 2.0 * options->scale / 3600.0;
    const auto stars = queryStars(*options, halfDiagonal * 1.05);
    if (!stars)
        return 1;

    std::vector<double> pixels(size_t(options->width) * options->height);
    // The generator is seeded from --seed, so the same options always give the same noise.
    std::mt19937 random(options->seed);
    std::normal_distribution<double> noise(BACKGROUND, NOISE_SIGMA);
    for (double& pixel : pixels)
        pixel = noise(random);
    const int drawn = renderStars(*options, *stars, pixels);

    if (!writeFits(*options, pixels) || !writeTruth(*options, drawn)) {
        std::fprintf(stderr, "skyfield: cannot write %s\n", qPrintable(options->output));
        return 1;
    }
    return 0;
}
