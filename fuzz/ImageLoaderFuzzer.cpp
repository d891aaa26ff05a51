// Writes the input to a temporary file and converts it twice: under an ordinary name, where the
// RAW, JPEG, PNG and TIFF readers are chosen by content and hand their rows (interlaced passes,
// planar TIFF planes) to the conversion's buffer, and under a ".nef" name, which goes to the
// camera raw decoder.
#include "Convert.h"
#include "ImageLoader.h"
#include "RawImageRep.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QString scratchFolder()
{
    static const QString folder = [] {
        ImageLoader::registerImageRepClass<RawImageRep>();
        QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/noctiplex-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return QString::fromLocal8Bit(pattern);
    }();
    return folder;
}

void convertAs(const QString& name, const uint8_t* data, size_t size)
{
    const QString input = scratchFolder() + QLatin1Char('/') + name;
    const QString output = scratchFolder() + QStringLiteral("/out.fits");
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size))
        std::abort();
    file.close();
    Convert(input, output);
    QFile::remove(output);
    QFile::remove(input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    convertAs(QStringLiteral("input"), data, size);
    convertAs(QStringLiteral("input.nef"), data, size);
    return 0;
}
