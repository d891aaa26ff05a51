/*
 * Starts the real app as a child process after installing the index files, setting a scale hint in
 * the defaults and rendering the standard field, then waits until its HTTP status reports ready.
 * Tests talk to it over HTTP. finalStatus polls until the job is no longer busy, and expectSolved
 * checks the calibration against the field. TearDown kills the app and scans its merged output for
 * sanitizer reports.
 */
#include "AppFixture.h"

#include "Defaults.h"
#include "HttpClient.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QJsonDocument>

namespace {

using namespace std::chrono_literals;

constexpr quint16 HTTP_PORT = 8080;
constexpr auto START_TIMEOUT = 30s;
constexpr auto JOB_TIMEOUT = 120s;
// Maximum separation between the solved centre and the true centre, in degrees.
constexpr double CENTRE_TOLERANCE_DEGREES = 0.01;
constexpr double SCALE_TOLERANCE = 0.01; // relative
// The standard field is 10 arcsec per pixel.
const QString SCALE_HINT = QStringLiteral("--scale-units arcsecperpix --scale-low 9 --scale-high 11");

} // namespace

void AppFixture::SetUp()
{
    ASSERT_TRUE(SkyField::installIndexes(FOLDER()));
    // Stored before the app is started.
    DEFAULTS().setString(QStringLiteral("solve-field-args"), SCALE_HINT);
    field = SkyField::standardField();
    const auto rendered = SkyField::render(TestEnvironment::root() + QStringLiteral("/field.fits"), field);
    ASSERT_TRUE(rendered) << "skyfield failed";
    fieldPath = rendered->imagePath;

    // Merging stderr into stdout lets TearDown's readAll see sanitizer reports, which go to
    // stderr.
    app.setProcessChannelMode(QProcess::MergedChannels);
    if (descriptorLimit != 0) {
        const rlim_t limit = descriptorLimit;
        // The modifier runs in the child before exec, so only the app gets the lower limit. Soft
        // and hard limits are set alike.
        app.setChildProcessModifier([limit] {
            const rlimit both{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &both);
        });
    }
    app.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
    ASSERT_TRUE(app.waitForStarted());
    // The state check comes first, so no HTTP request is made once the app has exited.
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [this] { return app.state() == QProcess::Running && status().value("status") == "ready"; }, START_TIMEOUT))
        << "the app does not answer on port 8080";
}

void AppFixture::TearDown()
{
    // The app is killed and waited for before reading, so all of its output is available.
    app.kill();
    app.waitForFinished();
    // A sanitizer build's app reports on its output; being killed, it has no exit code to say so.
    const QByteArray output = app.readAll();
    for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
        EXPECT_FALSE(output.contains(report)) << output.toStdString();
}

QString AppFixture::url(const QString& path)
{
    return HttpClient::url(HTTP_PORT, path);
}

QJsonObject AppFixture::status()
{
    // A failed request or a reply that is not JSON gives an empty object, whose "status" then
    // matches neither "ready" nor "busy".
    return QJsonDocument::fromJson(HttpClient::curl({url(QStringLiteral("/api/status"))}).output).object();
}

QJsonObject AppFixture::finalStatus()
{
    QJsonObject last;
    // The result of the wait is ignored. On timeout the last reply is still "busy", and
    // expectSolved then rejects it.
    TestEnvironment::processEventsUntil(
        [&] {
            last = status();
            // Any status other than busy ends the wait, including the empty object from a failed
            // request.
            return last.value("status") != "busy";
        },
        JOB_TIMEOUT);
    return last;
}

void AppFixture::expectSolved(const QJsonObject& status)
{
    ASSERT_EQ(status.value("status"), "done") << QJsonDocument(status).toJson().toStdString();
    const QJsonObject calibration = status.value("calibration").toObject();
    // Asserted, so missing keys end the test instead of being read as 0.
    ASSERT_TRUE(calibration.contains("ra") && calibration.contains("dec") && calibration.contains("pixscale"));
    EXPECT_LT(SkyField::separation(calibration.value("ra").toDouble(), calibration.value("dec").toDouble(), field.ra,
                                   field.dec),
              CENTRE_TOLERANCE_DEGREES);
    // Relative tolerance: a scale of 10 must come within 0.1.
    EXPECT_NEAR(calibration.value("pixscale").toDouble(), field.scale, field.scale * SCALE_TOLERANCE);
    // A solved status carries no message.
    EXPECT_FALSE(status.contains("message"));
}
