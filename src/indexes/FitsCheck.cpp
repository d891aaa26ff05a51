/*
 * Checks with CFITSIO that a file on disk is one complete FITS file by walking its HDUs and
 * comparing where the last one's data end with the file's size. Each return clears CFITSIO's
 * message stack, and an opened file is closed first.
 */
#include "FitsCheck.h"

#include "LibraryOpening.h"

#include <QFile>
#include <QFileInfo>

#include <fitsio.h>

namespace {

// Turns a CFITSIO status code into its short text.
QString cfitsioText(int status)
{
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    return QString::fromLatin1(text);
}

} // namespace

namespace FitsCheck {

std::optional<QString> whyNotWhole(const QString& path)
{
    const qint64 size = QFileInfo(path).size();
    fitsfile* file = nullptr;
    int status = 0;
    const QByteArray name = QFile::encodeName(path);
    {
        const LibraryOpening opening(name.toStdString());
        fits_open_diskfile(&file, name.constData(), READONLY, &status);
    }
    if (status != 0) {
        fits_clear_errmsg();
        return QStringLiteral("not a FITS file (%1)").arg(cfitsioText(status));
    }

    std::optional<QString> problem;
    LONGLONG end = 0;
    // HDUs are numbered from 1; `end` keeps the data end of the last HDU whose addresses were
    // read.
    for (int hdu = 1;; ++hdu) {
        if (fits_movabs_hdu(file, hdu, nullptr, &status) != 0) {
            // Past the last HDU, CFITSIO finds the end of the file where the next header would begin.
            if (status != END_OF_FILE)
                problem = QStringLiteral("header of HDU %1 damaged (%2)").arg(hdu).arg(cfitsioText(status));
            break;
        }
        LONGLONG headStart = 0, dataStart = 0;
        if (fits_get_hduaddrll(file, &headStart, &dataStart, &end, &status) != 0) {
            problem = QStringLiteral("HDU %1 unreadable (%2)").arg(hdu).arg(cfitsioText(status));
            break;
        }
    }
    // CFITSIO routines do nothing when handed a nonzero status, and `status` may still hold the
    // error that ended the loop, so the close gets a fresh one.
    int closeStatus = 0;
    fits_close_file(file, &closeStatus);
    // Nothing reads CFITSIO's message stack here; it is not left to grow.
    fits_clear_errmsg();
    if (problem)
        return problem;
    // Catches data cut short inside the last HDU and bytes after it: one HDU whose data end at
    // 8640 in a 5760-byte file gives "5760 bytes, but its HDUs need 8640".
    if (end != size)
        return QStringLiteral("%1 bytes, but its HDUs need %2").arg(size).arg(end);
    return std::nullopt;
}

} // namespace FitsCheck
