/*
 * Tests the Download transfer against a local IndexServer, whose URL modes (plain, chunked, cut,
 * stall, loop and others) shape each response, and against a hand-made network layer that
 * miscounts bodies. Each test creates a transfer with Download::create, records its signals into a
 * Report through listen, and spins the event loop until finished or failed arrives. It then checks
 * the order of the reported events, the bytes counted, the failure text and which files are left
 * in the target folder. Replies are counted after deferred deletions are drained, so tests can
 * check that no reply outlives its transfer. Cancellation is tried from outside the transfer and
 * from inside each of its signal handlers.
 */
#include "Download.h"

#include "FitsCheck.h"
#include "IndexServer.h"
#include "QtPrinting.h"
#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// What a transfer reported, in order.
struct Report {
    // Signal names in arrival order; a run of receivedData signals adds one "data" entry, so the
    // list does not depend on how the body was split into chunks.
    QStringList events;
    // Sum of every receivedData length, e.g. chunks of 65536 and 34464 bytes give 100000.
    qint64 received = 0;
    // The description passed to failed; stays empty unless the transfer fails.
    QString failure;
    // Set by either finished or failed; the event-loop waits poll this flag.
    bool ended = false;
};

// The lambdas capture report by reference, so the Report must stay alive for as long as the
// transfer can still emit.
void listen(Download& download, Report& report)
{
    QObject::connect(&download, &Download::began, [&] { report.events << "began"; });
    QObject::connect(&download, &Download::receivedResponse,
                     [&](qint64 length) { report.events << QStringLiteral("response %1").arg(length); });
    QObject::connect(&download, &Download::receivedData, [&](qint64 length) {
        // Compares against the previous entry, so only the first of consecutive data signals is
        // listed; began is recorded before any data.
        if (report.events.last() != "data")
            report.events << "data";
        report.received += length;
    });
    QObject::connect(&download, &Download::finished, [&] {
        report.events << "finished";
        report.ended = true;
    });
    QObject::connect(&download, &Download::failed, [&](const QString& description) {
        report.events << "failed";
        report.failure = description;
        report.ended = true;
    });
}

// Each test gets a fresh server, network manager and temporary folder; the fixture's members go
// with the test.
class DownloadTest : public ::testing::Test {
protected:
    // Stops the test at once if the local server failed to start, rather than letting every fetch
    // time out.
    void SetUp() override { ASSERT_TRUE(server.isRunning()); }

    QString destination() const { return target + "/index-4119.fits"; }
    // Includes hidden files, so a dot-named partial file left behind also counts as a leftover.
    QStringList leftovers() const { return QDir(target).entryList(QDir::Files | QDir::Hidden); }

    // Creates the transfer, attaches the report and waits up to 60 seconds for it to end; the
    // Download is destroyed on return, so any check of the report comes after the transfer is
    // gone.
    Report fetch(const QString& url, std::chrono::milliseconds idleTimeout = Download::IDLE_TIMEOUT,
                 const Download::CompletenessCheck& check = {})
    {
        Report report;
        std::unique_ptr<Download> download = Download::create(network, QUrl(url), destination(), idleTimeout);
        if (!download) {
            ADD_FAILURE() << "no transfer for " << url.toStdString();
            return report;
        }
        // A caller that passes no check hands over a default-constructed one.
        download->setCompletenessCheck(check);
        listen(*download, report);
        // On a timeout the expectation fails but the partial report is still returned for the
        // other checks.
        EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return report.ended; }, 60s));
        return report;
    }

    // The transfer reported the whole length and the destination holds exactly `content`.
    void expectStoredWhole(const Report& report, const QByteArray& content) const
    {
        // One response line carrying the full length, a single collapsed data entry, then
        // finished.
        EXPECT_EQ(report.events, QStringList({"began", QStringLiteral("response %1").arg(content.size()), "data",
                                              "finished"}));
        EXPECT_EQ(report.received, content.size());
        QFile file(destination());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == content);
    }

    // Replies still held by the network layer; outside a running event loop, deferred deletions
    // happen only when asked for.
    int replyCount()
    {
        // Replies removed with deleteLater are deleted only when the deferred-delete events are
        // delivered, which this forces.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Counts the QNetworkReply objects still parented to the manager.
        return static_cast<int>(network.findChildren<QNetworkReply*>().size());
    }
    // Once the network layer has dropped the transfer's reply nothing is left that could report.
    bool waitUntilNoReplyIsLeft() { return TestEnvironment::processEventsUntil([this] { return replyCount() == 0; }, 60s); }

    IndexServer server;
    QNetworkAccessManager network;
    // Declared before target, whose initializer reads its path.
    QTemporaryDir folder;
    // Where the transfers write; a test may point it elsewhere.
    QString target = folder.path();
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheDestination)
{
    // 3 MiB plus 17 bytes, so the body does not end on a round boundary.
    const QByteArray content = server.addFile("4100", "index-4119.fits", 3 * 1024 * 1024 + 17);
    const Report report = fetch(server.base("plain", "4100") + "index-4119.fits");

    expectStoredWhole(report, content);
    EXPECT_EQ(leftovers(), QStringList{"index-4119.fits"});
    // An ordinary file, as any other program would have made it.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(destination()).constData(), &info), 0);
    // With a mask of 022 the file must have mode 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, AChunkedBodyWithoutContentLengthHasLengthMinusOne)
{
    const QByteArray content = server.addFile("4100", "index-4119.fits", 200000);
    const Report report = fetch(server.base("chunked", "4100") + "index-4119.fits");

    // Chunked transfer encoding gives no Content-Length, so the response reports -1.
    EXPECT_EQ(report.events, QStringList({"began", "response -1", "data", "finished"}));
    EXPECT_EQ(report.received, content.size());
    QFile file(destination());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == content);
}

// Without a length or chunks only the closing connection ends the body, and a connection that
// broke at the end of a whole HDU would leave a file that every check of its content accepts.
TEST_F(DownloadTest, ABodyThatOnlyTheClosingConnectionEndsFails)
{
    server.addFitsFile("4100", "index-4119.fits", 400000);
    // Both modes send no length and end by closing; nolengthhdu closes just after a whole HDU,
    // which the FITS check alone would accept.
    for (const char* mode : {"nolength", "nolengthhdu"}) {
        SCOPED_TRACE(mode);
        // Removes the previous iteration's file so leftovers reflects only this transfer.
        QFile::remove(destination());
        const Report report =
            fetch(server.base(mode, "4100") + "index-4119.fits", Download::IDLE_TIMEOUT, FitsCheck::whyNotWhole);

        EXPECT_EQ(report.events.first(), "began");
        EXPECT_TRUE(report.events.contains("response -1")) << report.events.join(", ").toStdString();
        EXPECT_EQ(report.events.last(), "failed");
        EXPECT_TRUE(report.failure.contains("no length")) << report.failure.toStdString();
        // Hidden files count too, so a partial temporary file would fail this.
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
    }
}

// A network layer that ends a reply without an error after `sent` of its `length` bytes, as Qt's
// does when the connection closes at an unlucky moment, or after re-sending the request.
class MiscountingNetwork : public QNetworkAccessManager {
public:
    // The reply's header claims length bytes while its body holds sent bytes.
    MiscountingNetwork(qint64 length, qint64 sent) : m_length(length), m_sent(sent) {}

protected:
    // Ignores the operation and any outgoing data; no connection is made, so the request's host
    // and port are never contacted.
    QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override
    {
        // The body is sent bytes of 'x'.
        return new Reply(request, m_length, QByteArray(m_sent, 'x'), this);
    }

private:
    class Reply : public QNetworkReply {
    public:
        Reply(const QNetworkRequest& request, qint64 length, QByteArray body, QObject* parent)
            : QNetworkReply(parent), m_body(std::move(body))
        {
            setRequest(request);
            setUrl(request.url());
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            setHeader(QNetworkRequest::ContentLengthHeader, length);
            // Opened so that reads go through readData.
            open(QIODevice::ReadOnly);
            // Queued so the signals arrive after create has returned and the caller has connected
            // to them; metadata, data and finish then come in one event.
            QMetaObject::invokeMethod(this, [this] {
                emit metaDataChanged();
                emit readyRead();
                setFinished(true);
                emit finished();
            }, Qt::QueuedConnection);
        }
        // Nothing is in flight, so there is nothing to stop.
        void abort() override {}
        // Adds the base class count, which covers any bytes QIODevice has already buffered.
        qint64 bytesAvailable() const override { return m_body.size() - m_offset + QNetworkReply::bytesAvailable(); }

    protected:
        // Copies from the current offset and advances it; once the body is used up it returns 0.
        qint64 readData(char* data, qint64 maxSize) override
        {
            const qint64 length = std::min(maxSize, m_body.size() - m_offset);
            std::memcpy(data, m_body.constData() + m_offset, static_cast<size_t>(length));
            m_offset += length;
            return length;
        }

    private:
        QByteArray m_body;
        qint64 m_offset = 0;
    };

    qint64 m_length;
    qint64 m_sent;
};

TEST(DownloadCountTest, ABodyThatDisagreesWithItsLengthFails)
{
    struct Row {
        const char* label;
        qint64 sent;
    };
    // 200000 of the claimed 400000, then 600000, more than it claims.
    for (const Row& row : {Row{"cut short", 200000}, Row{"sent twice in part", 600000}}) {
        SCOPED_TRACE(row.label);
        MiscountingNetwork network(400000, row.sent);
        QTemporaryDir folder;
        const QString destination = folder.path() + "/index-4119.fits";
        Report report;
        std::unique_ptr<Download> download =
            Download::create(network, QUrl("http://127.0.0.1:9/index-4119.fits"), destination);
        ASSERT_TRUE(download);
        listen(*download, report);
        ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return report.ended; }, 60s));

        EXPECT_EQ(report.events.last(), "failed");
        // The whole body is delivered and counted before the mismatch is reported.
        EXPECT_EQ(report.received, row.sent);
        // The failure names both counts, e.g. "after 200000 of its 400000 bytes".
        EXPECT_TRUE(report.failure.contains(QStringLiteral("after %1 of its 400000 bytes").arg(row.sent)))
            << report.failure.toStdString();
        // A miscounted body leaves no file behind, hidden or not.
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

// One way a transfer can fail, with what the report must then show.
struct FailureCase {
    const char* label;
    const char* mode;
    const char* name;
    // Whether "response 400000" is among the events, i.e. the failure came after a successful
    // response.
    bool responds;
    // A fragment the failure description must contain.
    const char* descriptionPart;
    // Short only where the case waits for it; elsewhere an answer slowed by a busy machine must
    // not read as a stall.
    std::chrono::milliseconds idleTimeout = Download::IDLE_TIMEOUT;
};

// Lets googletest print a parameter by its label.
void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.label;
}

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, FailsAndLeavesNoFile)
{
    const FailureCase& failure = GetParam();
    server.addFile("4100", "index-4119.fits", 400000);
    const Report report = fetch(server.base(failure.mode, "4100") + failure.name, failure.idleTimeout);

    ASSERT_FALSE(report.events.isEmpty());
    EXPECT_EQ(report.events.first(), "began");
    EXPECT_EQ(report.events.last(), "failed");
    EXPECT_EQ(report.events.contains("response 400000"), failure.responds) << report.events.join(", ").toStdString();
    EXPECT_TRUE(report.failure.contains(failure.descriptionPart)) << report.failure.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

// The name generator turns each label into the test name, so labels must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Transfers, DownloadFailureTest,
    ::testing::Values(FailureCase{"CutMidBody", "cut", "index-4119.fits", true, "closed"},
                      FailureCase{"StalledPastIdleTimeout", "stall", "index-4119.fits", true, "No data", 500ms},
                      FailureCase{"NotFound", "plain", "index-4118.fits", false, "Not Found"},
                      FailureCase{"RedirectLoop", "loop", "index-4119.fits", false, "redirect"},
                      FailureCase{"RedirectToFileScheme", "tofile", "index-4119.fits", false, "protocol"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// The stall mode stops sending midway, so the transfer waits with a partial file on disk.
TEST_F(DownloadTest, CancelEndsReportsAndRemovesThePartialFile)
{
    server.addFile("4100", "index-4119.fits", 400000);
    Report report;
    std::unique_ptr<Download> download =
        Download::create(network, QUrl(server.base("stall", "4100") + "index-4119.fits"), destination());
    ASSERT_TRUE(download);
    listen(*download, report);
    // Half of the 400000-byte body has arrived.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return report.received == 200000; }, 60s));

    download->cancel();
    // Snapshot of the events at cancel time; none may be added afterwards.
    const QStringList before = report.events;
    // Once the reply is gone, nothing is left that could emit.
    ASSERT_TRUE(waitUntilNoReplyIsLeft());
    EXPECT_EQ(report.events, before);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

// Only a file that the check accepts takes its name.
TEST_F(DownloadTest, TheCompletenessCheckDecidesWhetherTheFileIsKept)
{
    struct Row {
        const char* label;
        const char* name;
        bool whole;
    };
    // A real FITS file under one name and plain bytes under the other, so the check accepts the
    // first and rejects the second.
    server.addFitsFile("4100", "index-4119.fits", 400000);
    server.addFile("4100", "index-4118.fits", 400000);
    for (const Row& row : {Row{"whole", "index-4119.fits", true}, Row{"no FITS file", "index-4118.fits", false}}) {
        SCOPED_TRACE(row.label);
        // Each row starts without a destination file, so a kept file comes from this row alone.
        QFile::remove(destination());
        const Report report =
            fetch(server.base("chunked", "4100") + row.name, Download::IDLE_TIMEOUT, FitsCheck::whyNotWhole);

        EXPECT_EQ(report.events.last(), row.whole ? "finished" : "failed") << report.failure.toStdString();
        EXPECT_EQ(leftovers(), row.whole ? QStringList{"index-4119.fits"} : QStringList())
            << leftovers().join(", ").toStdString();
        if (!row.whole) {
            EXPECT_TRUE(report.failure.contains("is not whole")) << report.failure.toStdString();
        }
    }
}

TEST_F(DownloadTest, AsksForTheBodyAsItIsSoTheLengthIsKnown)
{
    const QByteArray content = server.addFile("4100", "index-4119.fits", 300000);
    const Report report = fetch(server.base("gzip", "4100") + "index-4119.fits");

    expectStoredWhole(report, content);
}

TEST_F(DownloadTest, FollowsARedirectFromHttpToHttps)
{
    const QByteArray content = server.addFile("4100", "index-4119.fits", 300000);
    // The test's own authority, trusted by this process only.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.setCaCertificates(QSslCertificate::fromPath(server.certificatePath()));
    // Stops here if the certificate file could not be read.
    ASSERT_FALSE(trusting.caCertificates().isEmpty());
    QSslConfiguration::setDefaultConfiguration(trusting);

    const Report report = fetch(server.base("tohttps", "4100") + "index-4119.fits");

    // Restored before the assertion below can return early.
    QSslConfiguration::setDefaultConfiguration(before);
    EXPECT_EQ(report.events.last(), "finished") << report.failure.toStdString();
    QFile file(destination());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == content);
}

TEST_F(DownloadTest, AnUntrustedCertificateFails)
{
    server.addFile("4100", "index-4119.fits", 300000);
    const Report report = fetch(server.base("tohttps", "4100") + "index-4119.fits");

    EXPECT_EQ(report.events.last(), "failed");
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

// Where the file cannot be written, the failure says why in the system's words.
TEST_F(DownloadTest, AFullDiskFailsWithItsReason)
{
    // 64 KiB is far smaller than the 400000-byte body, so writing runs out of space.
    SmallFileSystem small(64 * 1024);
    if (!small.isMounted())
        GTEST_SKIP() << "no small file system: " << small.whyNot().toStdString();
    // Must be set before the transfer is created, since destination() reads it.
    target = small.path();
    server.addFile("4100", "index-4119.fits", 400000);

    const Report report = fetch(server.base("plain", "4100") + "index-4119.fits");

    EXPECT_EQ(report.events.last(), "failed");
    EXPECT_TRUE(report.failure.contains(destination())) << report.failure.toStdString();
    // The failure ends with the system's own text for ENOSPC.
    EXPECT_TRUE(report.failure.endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << report.failure.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

TEST_F(DownloadTest, AFileSizeLimitFailsWithItsReason)
{
    server.addFile("4100", "index-4119.fits", 400000);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // 100000 bytes is well below the 400000-byte body.
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
    // the write fail with EFBIG instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);

    const Report report = fetch(server.base("plain", "4100") + "index-4119.fits");

    // The limit and handler are restored before any check, so the rest of the suite runs
    // unrestricted.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(report.events.last(), "failed");
    EXPECT_TRUE(report.failure.endsWith(QString::fromLocal8Bit(std::strerror(EFBIG)))) << report.failure.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

// However a transfer ends, the network layer's reply for it goes once events are processed: the
// manager lives as long as the program, so a reply left under it would stay.
TEST_F(DownloadTest, NoReplyOutlivesItsTransfer)
{
    // How the transfer ends: by reporting, by cancel, or by destroying the Download.
    enum class End { Reported, Cancelled, Destroyed };
    struct Row {
        const char* label;
        const char* mode;
        const char* name;
        End end;
    };
    server.addFile("4100", "index-4119.fits", 400000);
    for (const Row& row : {Row{"finished", "plain", "index-4119.fits", End::Reported},
                           Row{"not found", "plain", "index-4118.fits", End::Reported},
                           Row{"cut mid-body", "cut", "index-4119.fits", End::Reported},
                           Row{"cancelled", "stall", "index-4119.fits", End::Cancelled},
                           Row{"destroyed", "stall", "index-4119.fits", End::Destroyed}}) {
        SCOPED_TRACE(row.label);
        std::unique_ptr<Download> download =
            Download::create(network, QUrl(server.base(row.mode, "4100") + row.name), destination());
        ASSERT_TRUE(download);
        Report report;
        listen(*download, report);
        // Rows that end by themselves wait for ended; the others wait until half of a stalled body
        // has arrived.
        ASSERT_TRUE(TestEnvironment::processEventsUntil(
            [&] { return row.end == End::Reported ? report.ended : report.received == 200000; }));
        if (row.end == End::Cancelled)
            download->cancel();
        else if (row.end == End::Destroyed)
            download.reset();

        EXPECT_TRUE(waitUntilNoReplyIsLeft()) << replyCount();
    }
}

// A handler may cancel the transfer from any of its signals: nothing more is reported and no
// file is left, except after "finished", when the file is complete.
class DownloadCancelTest : public DownloadTest, public ::testing::WithParamInterface<const char*> {};

// Cancels from inside the handler of the named signal, then checks that nothing came after it.
TEST_P(DownloadCancelTest, FromAHandlerStopsAtOnce)
{
    const QString signal = QString::fromLatin1(GetParam());
    server.addFile("4100", "index-4119.fits", 400000);
    std::unique_ptr<Download> download =
        Download::create(network, QUrl(server.base("plain", "4100") + "index-4119.fits"), destination());
    ASSERT_TRUE(download);
    Report report;
    listen(*download, report);
    Download* transfer = download.get();
    // Sets ended before cancelling, because after the cancel nothing more is reported that would
    // set it.
    const auto cancelOn = [&](const QString& name) {
        if (name == signal) {
            report.ended = true;
            transfer->cancel();
        }
    };
    // Connected after listen, and Qt calls slots in connection order, so the event is recorded
    // before the cancel.
    QObject::connect(transfer, &Download::began, [&] { cancelOn("began"); });
    // The recorded entry reads "response 400000", which still starts with "response".
    QObject::connect(transfer, &Download::receivedResponse, [&] { cancelOn("response"); });
    QObject::connect(transfer, &Download::receivedData, [&] { cancelOn("data"); });
    QObject::connect(transfer, &Download::finished, [&] { cancelOn("finished"); });

    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return report.ended; }, 60s));
    ASSERT_TRUE(waitUntilNoReplyIsLeft());

    ASSERT_FALSE(report.events.isEmpty());
    EXPECT_TRUE(report.events.last().startsWith(signal)) << report.events.join(", ").toStdString();
    // A data entry exists only when the cancel came on data or finished.
    EXPECT_EQ(report.events.count("data"), signal == "finished" || signal == "data" ? 1 : 0);
    EXPECT_EQ(leftovers(), signal == "finished" ? QStringList{"index-4119.fits"} : QStringList())
        << leftovers().join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, DownloadCancelTest, ::testing::Values("began", "response", "data", "finished"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Only http and https URLs with a host yield a transfer; create returns null for the rest.
TEST(DownloadCreateTest, OnlyHttpAndHttpsUrlsMakeATransfer)
{
    QNetworkAccessManager network;
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/index-4119.fits", "http://", "not a url",
                            "data:,index"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Download::create(network, QUrl(url), "/nonexistent/index-4119.fits"));
    }
    // Creation does not need the destination folder to exist.
    EXPECT_TRUE(Download::create(network, QUrl("https://127.0.0.1/index-4119.fits"), "/nonexistent/index-4119.fits"));
}

} // namespace
