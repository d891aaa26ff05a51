/*
 * Tests the index window end to end: entries are ticked, Go is pressed, and the window's delegate
 * works through its queue of file names one Download at a time against IndexServer modes. Checks
 * cover the status lines, the queue and file indicators, the names left in the queue, the files in
 * the index folder, and whether Go and Abort are enabled. Failures mid-body and before any
 * response, names that cannot be fetched, abort and window teardown mid-transfer, and an abort
 * racing a finish whose follow-up is posted to MainQueue are all exercised.
 */
#include "IndexCatalogue.h"
#include "Download.h"
#include "IndexServer.h"
#include "IndexWindow.h"
#include "MainQueue.h"
#include "QtPrinting.h"
#include "StderrCapture.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Whole FITS files of about these sizes.
constexpr qint64 SIZE_A = 300000;
constexpr qint64 SIZE_B = 2 * 1024 * 1024;
constexpr qint64 SIZE_C = 5 * 1024 * 1024;
const QString A = "index-4119.fits";
const QString B = "index-4208.fits";
const QString C = "index-4207-07.fits";

class IndexDownloadTest : public ::testing::Test {
protected:
    // A belongs to series 4100; B and C belong to 4200.
    void SetUp() override
    {
        ASSERT_TRUE(server.isRunning());
        contentA = server.addFitsFile("4100", A, SIZE_A);
        contentB = server.addFitsFile("4200", B, SIZE_B);
        contentC = server.addFitsFile("4200", C, SIZE_C);
    }

    // Both series are served in the same mode.
    void serve(const QString& mode)
    {
        ui.delegate.setIndexServers(QUrl(server.base(mode, "4100")), QUrl(server.base(mode, "4200")));
    }

    // Ticks the entries of A and B; C's entry with every other file present.
    void tick(bool withC)
    {
        ui.checkbox(A)->setCheckState(Qt::Checked);
        ui.checkbox(B)->setCheckState(Qt::Checked);
        if (withC) {
            // Placing the entry's other files beforehand leaves only C of that entry to fetch.
            for (const QString& name : *findIndexEntry("index-4207-*.fits"))
                if (name != C)
                    IndexWindow::putIndexFile(name);
            ui.checkbox("index-4207-*.fits")->setCheckState(Qt::Checked);
        }
    }

    void go()
    {
        // Cleared so the lines show only this run.
        ui.statusLines.clear();
        ui.goButton.click();
    }

    bool waitForIdle()
    {
        // Go is enabled again when a run ends, however it ends.
        return TestEnvironment::processEventsUntil([this] { return ui.goButton.isEnabled(); }, 60s);
    }

    // E.g. ("index-4119.fits", -1) gives "Downloading index-4119.fits (-1 bytes)".
    static QString downloading(const QString& name, qint64 length)
    {
        return QStringLiteral("Downloading %1 (%2 bytes)").arg(name).arg(length);
    }

    // Catalogue names only: no partial or temporary file is left beside them.
    static void expectOnlyIndexFiles()
    {
        // Any name not ending in .fits is a leftover partial or temporary file.
        for (const QString& entry : IndexWindow::folderEntries())
            EXPECT_TRUE(entry.endsWith(".fits")) << entry.toStdString();
    }

    void expectIdle()
    {
        EXPECT_TRUE(ui.goButton.isEnabled());
        EXPECT_FALSE(ui.abortButton.isEnabled());
    }

    IndexWindow ui;
    IndexServer server;
    QByteArray contentA;
    QByteArray contentB;
    QByteArray contentC;
};

TEST_F(IndexDownloadTest, ARunFetchesEveryPlannedFileInOrder)
{
    serve("plain");
    tick(true);
    go();
    EXPECT_FALSE(ui.goButton.isEnabled());
    EXPECT_TRUE(ui.abortButton.isEnabled());
    // A file that appears after planning is replaced by the download.
    IndexWindow::putIndexFile(C, "stale");
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines, QStringList({"Downloading " + A, downloading(A, contentA.size()), "Downloading " + B,
                                           downloading(B, contentB.size()), "Downloading " + C, downloading(C, contentC.size()),
                                           "Done"}));
    // Three planned files and all three fetched.
    EXPECT_EQ(ui.queueIndicator.maxValue(), 3.0);
    EXPECT_EQ(ui.queueIndicator.integerValue(), 3);
    // The file indicator shows the last file, C, in full.
    EXPECT_EQ(ui.fileIndicator.maxValue(), static_cast<double>(contentC.size()));
    EXPECT_EQ(ui.fileIndicator.integerValue(), contentC.size());
    EXPECT_EQ(ui.delegate.currentLength, contentC.size());
    EXPECT_TRUE(IndexWindow::contentOf(A) == contentA);
    EXPECT_TRUE(IndexWindow::contentOf(B) == contentB);
    EXPECT_TRUE(IndexWindow::contentOf(C) == contentC);
    expectOnlyIndexFiles();
    EXPECT_FALSE(ui.delegate.download);
    EXPECT_TRUE(ui.delegate.queue.isEmpty());
    expectIdle();
}

TEST_F(IndexDownloadTest, WithoutContentLengthTheLineShowsMinusOne)
{
    serve("chunked");
    ui.checkbox(A)->setCheckState(Qt::Checked);
    go();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines, QStringList({"Downloading " + A, downloading(A, -1), "Done"}));
    // Without a length, the indicator's maximum is -1 while its value still counts the bytes.
    EXPECT_EQ(ui.fileIndicator.maxValue(), -1.0);
    EXPECT_EQ(ui.fileIndicator.integerValue(), contentA.size());
    EXPECT_TRUE(IndexWindow::contentOf(A) == contentA);
}

TEST_F(IndexDownloadTest, AFailureMidBodyEndsTheRunAndTheNextGoPlansTheFileAgain)
{
    StderrCapture log;
    serve("cut");
    tick(false);
    go();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines,
              QStringList({"Downloading " + A, downloading(A, contentA.size()), downloading(A, contentA.size()) + " - failed"}));
    EXPECT_TRUE(log.text().contains("file failed ")) << log.text().toStdString();
    EXPECT_FALSE(IndexWindow::isInFolder(A));
    expectOnlyIndexFiles();
    // B, not yet started, stays queued; the next Go plans A again alongside it.
    EXPECT_EQ(ui.delegate.queue, QStringList{B});
    // The bar counts the files fetched: a failed run never looks further on than it got.
    EXPECT_EQ(ui.queueIndicator.integerValue(), 0);
    EXPECT_EQ(ui.queueIndicator.maxValue(), 2.0);
    expectIdle();

    serve("plain");
    go();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(ui.statusLines.last(), "Done");
    EXPECT_TRUE(IndexWindow::contentOf(A) == contentA);
    EXPECT_TRUE(IndexWindow::contentOf(B) == contentB);
}

// Cut mid-HDU or right after a whole one: without a length the file cannot be known whole.
TEST_F(IndexDownloadTest, AFileCutOffWithoutALengthIsAFailedTransfer)
{
    // nolengthcut closes mid-HDU and nolengthhdu right after a whole one; both must fail.
    for (const char* mode : {"nolengthcut", "nolengthhdu"}) {
        SCOPED_TRACE(mode);
        StderrCapture log;
        serve(mode);
        ui.checkbox(A)->setCheckState(Qt::Checked);
        go();
        ASSERT_TRUE(waitForIdle());

        EXPECT_EQ(ui.statusLines, QStringList({"Downloading " + A, downloading(A, -1), downloading(A, -1) + " - failed"}));
        EXPECT_TRUE(log.text().contains("file failed ")) << log.text().toStdString();
        EXPECT_FALSE(IndexWindow::isInFolder(A));
        expectOnlyIndexFiles();
        expectIdle();
    }
}

TEST_F(IndexDownloadTest, AServerThatWouldCompressSendsTheFileAsItIs)
{
    serve("gzip");
    ui.checkbox(A)->setCheckState(Qt::Checked);
    go();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines, QStringList({"Downloading " + A, downloading(A, contentA.size()), "Done"}));
    EXPECT_EQ(ui.fileIndicator.integerValue(), contentA.size());
    EXPECT_TRUE(IndexWindow::contentOf(A) == contentA);
}

TEST_F(IndexDownloadTest, ARunUsesOneConnectionForAllItsFiles)
{
    serve("plain");
    tick(true);
    go();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines.last(), "Done");
    // The server saw a single connection for all three files.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(IndexDownloadTest, AFailureBeforeTheResponseAddsNoLength)
{
    serve("plain");
    ui.checkbox("index-4118.fits")->setCheckState(Qt::Checked); // the server has no such file
    go();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(ui.statusLines, QStringList({"Downloading index-4118.fits", "Downloading index-4118.fits - failed"}));
    // Not full, as if the one file had come.
    EXPECT_EQ(ui.queueIndicator.text(), "0 of 1");
    EXPECT_TRUE(ui.queueIndicator.isTextVisible());
    EXPECT_TRUE(ui.fileIndicator.isTextVisible());
    EXPECT_FALSE(IndexWindow::isInFolder("index-4118.fits"));
    expectOnlyIndexFiles();
}

TEST_F(IndexDownloadTest, ANameThatCannotBeFetchedStopsTheRunAtOnce)
{
    struct Case {
        const char* label;
        QStringList queue;
        const char* base;
        QString line;
    };
    // notes.fits belongs to neither series; an ftp base yields no transfer for A.
    for (const Case& row : {Case{"neither series", {"notes.fits", A}, "http://127.0.0.1:9/", "notes.fits"},
                            Case{"not an http base", {A, B}, "ftp://127.0.0.1/", A}}) {
        SCOPED_TRACE(row.label);
        ui.delegate.setIndexServers(QUrl(row.base), QUrl(row.base));
        // Sets up a run in progress by hand and calls downloadQueue directly, which fails at once
        // since no transfer can be made.
        ui.delegate.queue = row.queue;
        ui.queueIndicator.setIntegerValue(0);
        ui.goButton.setEnabled(false);
        ui.abortButton.setEnabled(true);
        ui.delegate.downloadQueue();

        EXPECT_EQ(ui.statusText.text(), "Failed to download " + row.line);
        // The failing name is taken off and the rest stay queued.
        EXPECT_EQ(ui.delegate.queue, row.queue.mid(1));
        EXPECT_EQ(ui.queueIndicator.integerValue(), 0);
        EXPECT_FALSE(ui.delegate.download);
        expectIdle();
    }
}

TEST_F(IndexDownloadTest, AbortDuringATransferStopsItAndDropsThePartialFile)
{
    serve("stall");
    tick(false);
    go();
    // The stall mode stops at half the body.
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [this] { return ui.fileIndicator.integerValue() == contentA.size() / 2; }, 60s));

    ui.abortButton.click();
    EXPECT_EQ(ui.statusText.text(), "Aborted");
    EXPECT_TRUE(ui.delegate.queue.isEmpty());
    EXPECT_EQ(ui.queueIndicator.integerValue(), 0);
    EXPECT_EQ(ui.queueIndicator.maxValue(), 2.0);
    expectIdle();

    // The cancelled transfer reports nothing more; what it posted before the abort runs before this.
    bool drained = false;
    // Posted after the abort, so everything posted earlier has run once this runs.
    MainQueue::post([&drained] { drained = true; });
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&drained] { return drained; }, 60s));
    EXPECT_EQ(ui.statusLines.last(), "Aborted");
    // The indicator stays where the abort left it.
    EXPECT_EQ(ui.fileIndicator.integerValue(), contentA.size() / 2);
    EXPECT_EQ(ui.fileIndicator.maxValue(), static_cast<double>(contentA.size()));
    EXPECT_FALSE(IndexWindow::isInFolder(A));
    expectOnlyIndexFiles();
}

// The app keeps its index manager for the whole run, but a window torn down mid-transfer must
// still take the transfer down before the network layer it runs on.
TEST_F(IndexDownloadTest, DestroyingTheWindowDuringATransferStopsIt)
{
    serve("stall");
    // A separate window rather than the fixture's, so it can be destroyed mid-transfer.
    auto window = std::make_unique<IndexWindow>();
    window->delegate.setIndexServers(QUrl(server.base("stall", "4100")), QUrl(server.base("stall", "4200")));
    window->checkbox(A)->setCheckState(Qt::Checked);
    window->goButton.click();
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return window->fileIndicator.integerValue() == contentA.size() / 2; }, 60s));

    window.reset();
    // Delivers the deferred deletions, so the torn-down transfer is gone before the folder is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_FALSE(IndexWindow::isInFolder(A));
    expectOnlyIndexFiles();
}

TEST_F(IndexDownloadTest, AbortAfterAFinishWhosePostedPartIsPendingEndsInDone)
{
    serve("plain");
    tick(false);
    go();
    ASSERT_TRUE(ui.delegate.download);
    // Connected after the controller, so it runs once the finish message has posted its part.
    QObject::connect(ui.delegate.download.get(), &Download::finished, [this] { ui.delegate.abort(); });
    ASSERT_TRUE(TestEnvironment::processEventsUntil([this] { return ui.statusText.text() == "Done"; }, 60s));

    // The response's posted part may still be pending at the abort too, and then appends to "Aborted".
    ASSERT_GE(ui.statusLines.size(), 3);
    EXPECT_EQ(ui.statusLines.first(), "Downloading " + A);
    // The abort's line sits just before the final "Done".
    EXPECT_TRUE(ui.statusLines[ui.statusLines.size() - 2].startsWith("Aborted"))
        << ui.statusLines.join(", ").toStdString();
    EXPECT_EQ(ui.statusLines.last(), "Done");
    EXPECT_TRUE(IndexWindow::contentOf(A) == contentA);
    EXPECT_FALSE(IndexWindow::isInFolder(B));
    EXPECT_TRUE(ui.delegate.queue.isEmpty());
    EXPECT_FALSE(ui.delegate.download);
    // After the abort the queue indicator is back to zero even though A was kept.
    EXPECT_EQ(ui.queueIndicator.integerValue(), 0);
    expectIdle();
}

} // namespace
