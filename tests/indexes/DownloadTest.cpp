#include "Download.h"

#include "IndexServer.h"
#include "QtPrinting.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// What a transfer reported, in order.
struct Report {
    QStringList events;
    qint64 received = 0;
    QString failure;
    bool ended = false;
};

void listen(Download& download, Report& report)
{
    QObject::connect(&download, &Download::began, [&] { report.events << "began"; });
    QObject::connect(&download, &Download::receivedResponse,
                     [&](qint64 length) { report.events << QStringLiteral("response %1").arg(length); });
    QObject::connect(&download, &Download::receivedData, [&](qint64 length) {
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

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.isRunning()); }

    QString destination() const { return folder.filePath("index-4119.fits"); }
    QStringList leftovers() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); }

    Report fetch(const QString& url, std::chrono::milliseconds idleTimeout = Download::IDLE_TIMEOUT)
    {
        Report report;
        std::unique_ptr<Download> download = Download::create(QUrl(url), destination(), idleTimeout);
        if (!download) {
            ADD_FAILURE() << "no transfer for " << url.toStdString();
            return report;
        }
        listen(*download, report);
        EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return report.ended; }));
        return report;
    }

    IndexServer server;
    QTemporaryDir folder;
};

TEST_F(DownloadTest, StreamsTheBodyIntoTheDestination)
{
    const QByteArray content = server.addFile("4100", "index-4119.fits", 3 * 1024 * 1024 + 17);
    const Report report = fetch(server.base("plain", "4100") + "index-4119.fits");

    EXPECT_EQ(report.events, QStringList({"began", QStringLiteral("response %1").arg(content.size()), "data",
                                          "finished"}));
    EXPECT_EQ(report.received, content.size());
    QFile file(destination());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == content);
    EXPECT_EQ(leftovers(), QStringList{"index-4119.fits"});
}

TEST_F(DownloadTest, WithoutContentLengthTheLengthIsMinusOne)
{
    const QByteArray content = server.addFile("4100", "index-4119.fits", 200000);
    const Report report = fetch(server.base("nolength", "4100") + "index-4119.fits");

    EXPECT_EQ(report.events, QStringList({"began", "response -1", "data", "finished"}));
    EXPECT_EQ(report.received, content.size());
    EXPECT_EQ(QFileInfo(destination()).size(), content.size());
}

struct FailureCase {
    const char* label;
    const char* mode;
    const char* name;
    bool responds;
    const char* descriptionPart;
};

void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.label;
}

class DownloadFailureTest : public DownloadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, FailsAndLeavesNoFile)
{
    const FailureCase& failure = GetParam();
    server.addFile("4100", "index-4119.fits", 400000);
    const Report report = fetch(server.base(failure.mode, "4100") + failure.name, 500ms);

    ASSERT_FALSE(report.events.isEmpty());
    EXPECT_EQ(report.events.first(), "began");
    EXPECT_EQ(report.events.last(), "failed");
    EXPECT_EQ(report.events.contains("response 400000"), failure.responds) << report.events.join(", ").toStdString();
    EXPECT_TRUE(report.failure.contains(failure.descriptionPart)) << report.failure.toStdString();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, DownloadFailureTest,
    ::testing::Values(FailureCase{"CutMidBody", "cut", "index-4119.fits", true, "closed"},
                      FailureCase{"StalledPastIdleTimeout", "stall", "index-4119.fits", true, "No data"},
                      FailureCase{"NotFound", "plain", "index-4118.fits", false, "Not Found"},
                      FailureCase{"RedirectLoop", "loop", "index-4119.fits", false, "redirect"},
                      FailureCase{"RedirectToFileScheme", "tofile", "index-4119.fits", false, "protocol"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(DownloadTest, CancelEndsReportsAndRemovesThePartialFile)
{
    server.addFile("4100", "index-4119.fits", 400000);
    Report report;
    std::unique_ptr<Download> download =
        Download::create(QUrl(server.base("stall", "4100") + "index-4119.fits"), destination());
    ASSERT_TRUE(download);
    listen(*download, report);
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return report.received == 200000; }));

    download->cancel();
    const QStringList before = report.events;
    TestEnvironment::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(report.events, before);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

TEST(DownloadCreateTest, OnlyHttpAndHttpsUrlsMakeATransfer)
{
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/index-4119.fits", "http://", "not a url",
                            "data:,index"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Download::create(QUrl(url), "/nonexistent/index-4119.fits"));
    }
    EXPECT_TRUE(Download::create(QUrl("https://127.0.0.1/index-4119.fits"), "/nonexistent/index-4119.fits"));
}

} // namespace
