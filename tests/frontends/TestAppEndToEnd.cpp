// Whole jobs through the real app binary: uploads over HTTP with curl, solved on a synthetic sky
// field by the real solver suite, and the solution read back through the named pipes.
#include "AppFixture.h"
#include "FitsImage.h"
#include "HttpClient.h"
#include "ImageFiles.h"
#include "OpenFiles.h"
#include "PipeClient.h"
#include "TestEnvironment.h"

#include "Paths.h"
#include "SolveJob.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <png.h>

#include <unistd.h>

namespace {

// The value a "name value" line of wcsinfo's reply gives for `name`.
std::optional<double> replyValue(const QByteArray& reply, const QByteArray& name)
{
    for (const QByteArray& line : reply.split('\n')) {
        if (line.startsWith(name + ' ')) {
            bool ok = false;
            const double value = line.mid(name.size() + 1).trimmed().toDouble(&ok);
            if (ok)
                return value;
        }
    }
    return std::nullopt;
}

// The field as a 16-bit grey PNG with the FITS file's values.
bool saveAsPng(const QString& fitsPath, const QString& pngPath)
{
    long width = 0;
    long height = 0;
    const std::vector<uint16_t> pixels = readUnsignedPixels(fitsPath, &width, &height);
    if (pixels.empty())
        return false;
    ImageFiles::Bytes rows;
    rows.reserve(pixels.size() * 2);
    for (const uint16_t value : pixels)
        rows.insert(rows.end(), {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    return ImageFiles::writePng(pngPath, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                PNG_COLOR_TYPE_GRAY, 16, rows);
}

using AppEndToEndTest = AppFixture;

TEST_F(AppEndToEndTest, PostedFitsIsSolvedAndItsWcsReadThroughThePipes)
{
    EXPECT_EQ(HttpClient::curl({"-F", "image=@" + fieldPath, url("/api/upload")}).output, "{\"status\":\"success\"}");
    const QJsonObject solved = finalStatus();
    expectSolved(solved);

    // wcsinfo on the job's own solution streams its lines back, then the terminating line.
    const QString upload = Paths::temporaryFolder() + QStringLiteral("image.fits");
    const QString wcs = SolveJob::stem(Paths::temporaryFolder(), upload) + QStringLiteral(".wcs");
    ASSERT_TRUE(QFile::exists(wcs)) << wcs.toStdString();
    const QByteArray reply = PipeClient::exchange(FOLDER(), "wcsinfo\n" + QFile::encodeName(wcs) + "\n<<<EOF>>>\n");
    EXPECT_TRUE(reply.endsWith("\n<<<EOF>>>\n")) << reply.toStdString();
    EXPECT_EQ(reply.count("<<<EOF>>>"), 1);
    const std::optional<double> ra = replyValue(reply, "ra_center");
    const std::optional<double> pixscale = replyValue(reply, "pixscale");
    ASSERT_TRUE(ra && pixscale) << reply.toStdString();

    const QJsonObject afterPipe = status();
    EXPECT_EQ(afterPipe.value("status"), "done");
    const QJsonObject calibration = afterPipe.value("calibration").toObject();
    EXPECT_DOUBLE_EQ(calibration.value("ra").toDouble(), *ra);
    EXPECT_DOUBLE_EQ(calibration.value("pixscale").toDouble(), *pixscale);
    EXPECT_DOUBLE_EQ(calibration.value("ra").toDouble(), solved.value("calibration").toObject().value("ra").toDouble());
}

TEST_F(AppEndToEndTest, PutPngUnderItsOwnNameIsConvertedAndSolved)
{
    const QString png = TestEnvironment::root() + QStringLiteral("/sky.png");
    ASSERT_TRUE(saveAsPng(fieldPath, png));
    EXPECT_EQ(HttpClient::curl({"-T", png, "-H", "Content-Disposition: attachment; filename=\"../photos/sky.png\"",
                                url("/api/upload")})
                  .output,
              "{\"status\":\"success\"}");
    expectSolved(finalStatus());

    const QString stored = Paths::temporaryFolder() + QStringLiteral("sky.png");
    EXPECT_TRUE(QFile::exists(stored));
    EXPECT_TRUE(QFile::exists(SolveJob::stem(Paths::temporaryFolder(), stored) + QStringLiteral(".fits")))
        << "no converted FITS beside the upload";
}

// An upload cut off by the app's end (SIGTERM, 5 MB of an announced 10 MB received) leaves nothing
// in the temporary folder: the upload's file has no name there until it is whole.
TEST_F(AppEndToEndTest, UploadCutBySigtermLeavesNoSideFile)
{
    const int client = HttpClient::connectLoopback(8080);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(HttpClient::sendAll(client, "PUT /api/upload HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n"
                                                + QByteArray(5000000, 'x')));
    const QString folder = Paths::temporaryFolder();
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return openFileBytes(app.processId(), folder) == 5000000; }));
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(60000));
    ::close(client);
    const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    EXPECT_TRUE(left.filter(QStringLiteral(".upload-")).isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

} // namespace
