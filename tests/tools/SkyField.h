#pragma once

#include <QString>

#include <optional>

// Synthetic sky images for tests and benchmarks, rendered by the `skyfield` tool that the build
// puts beside the test and benchmark binaries.
namespace SkyField {

// What to render; also the true solution of the rendered image.
struct Field {
    double ra = 0;    // centre, degrees
    double dec = 0;   // centre, degrees
    double scale = 0; // arcsec per pixel
    double rotation = 0;
    int width = 1024;
    int height = 768;
    bool flip = false;
    unsigned seed = 1;
};

// A field that the Tycho-2 indexes 4110-4119 solve quickly: about 2.8 x 2.1 degrees in Orion.
Field standardField();

struct Rendered {
    QString imagePath;
    QString truthPath; // imagePath + ".truth", key=value lines
    int stars = 0;     // stars whose centre lies on the image
};

// Renders `field` into a 16-bit FITS file at `imagePath` (replacing it); blocks until done.
// Nothing when the tool is missing or fails.
std::optional<Rendered> render(const QString& imagePath, const Field& field);

// Links the installed Tycho-2 index files into `folder` as "index-4110.fits" ... "index-4119.fits",
// making the folder when missing. False when a link could not be made.
bool installIndexes(const QString& folder);

// Angular distance between two sky positions, in degrees.
double separation(double ra1, double dec1, double ra2, double dec2);

} // namespace SkyField
