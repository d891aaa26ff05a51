/*
 * Drives the index manager window through its IndexWindow fixture. Each test lays files into the
 * workspace folder and calls the delegate's show() or showIfNoIndexFound(). It then reads checkbox
 * states, clicks Go or Abort, and checks the folder, the Trash, the recorded status lines and the
 * queue indicator. Every IndexWindow empties the folder and the Trash when it is built, so each
 * test, and each table row that builds its own window, starts from nothing. The tests cover how a
 * checkbox reflects its entry's present files, which files Go moves to the Trash, and which files
 * Go queues for download.
 */
#include "IndexCatalogue.h"
#include "IndexWindow.h"
#include "QtPrinting.h"
#include "StderrCapture.h"
#include "TestEnvironment.h"
#include "WebAddresses.h"
#include "WorkspacePaths.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Dereferences findIndexEntry's result without a check, so callers pass only titles the catalogue
// holds; gives that entry's file names in catalogue order.
QStringList filesOf(const QString& title)
{
    return *findIndexEntry(title);
}

class IndexManagerTest : public ::testing::Test {
protected:
    // A fresh window per test, built before the test body, so the folder and Trash are already
    // empty.
    IndexWindow ui;
};

// One row: how many of an entry's files are present, and the check state that count should give.
struct Presence {
    const char* label;
    const char* title;
    int present;
    Qt::CheckState shown;
};

// Rows run in turn on one window; each row removes its files at the end, so every row starts with
// none present. For example, 5 of the 12 files of index-4205 gives PartiallyChecked.
TEST_F(IndexManagerTest, ShowSetsEachCheckboxFromThePresentFiles)
{
    const QStringList entry = filesOf("index-4205-*.fits");
    for (const Presence& row : {Presence{"none of 12", "index-4205-*.fits", 0, Qt::Unchecked},
                                Presence{"5 of 12", "index-4205-*.fits", 5, Qt::PartiallyChecked},
                                Presence{"12 of 12", "index-4205-*.fits", 12, Qt::Checked},
                                Presence{"the one file", "index-4119.fits", 1, Qt::Checked}}) {
        SCOPED_TRACE(row.label);
        const QStringList files = filesOf(row.title);
        // Puts the first `present` files of the entry in catalogue order.
        for (int i = 0; i < row.present; ++i)
            IndexWindow::putIndexFile(files[i]);
        ui.delegate.show();
        EXPECT_EQ(ui.checkbox(row.title)->checkState(), row.shown);
        EXPECT_TRUE(ui.window.isVisible());
        // Clears the row's files so the next row's count is not added to this one.
        for (const QString& name : files)
            QFile::remove(FOLDER() + "/" + name);
    }
}

// Before any call the window is hidden, with Go enabled and Abort disabled.
TEST_F(IndexManagerTest, WindowOpensAtStartOnlyWhenNoIndexFileIsPresent)
{
    EXPECT_FALSE(ui.window.isVisible());
    EXPECT_TRUE(ui.goButton.isEnabled());
    EXPECT_FALSE(ui.abortButton.isEnabled());

    // Neither a file outside the catalogue nor a near-miss name counts.
    IndexWindow::putIndexFile("index-4119.fit");
    // Only index-4200-47.fits is one the window counts: removing it below is what makes the window
    // open.
    IndexWindow::putIndexFile("index-4200-48.fits");
    IndexWindow::putIndexFile("index-4200-47.fits");
    // One counted file is present, so the window stays hidden.
    ui.delegate.showIfNoIndexFound();
    EXPECT_FALSE(ui.window.isVisible());

    // Now only the wrong-extension and near-miss files remain, which count as no index at all.
    QFile::remove(FOLDER() + "/index-4200-47.fits");
    ui.delegate.showIfNoIndexFound();
    EXPECT_TRUE(ui.window.isVisible());
    const QList<QCheckBox*> boxes = ui.checkboxes();
    // All 33 boxes stay unticked, confirming that the leftover files tick nothing.
    EXPECT_EQ(boxes.size(), 33);
    for (QCheckBox* box : boxes)
        EXPECT_EQ(box->checkState(), Qt::Unchecked) << box->text().toStdString();
}

TEST_F(IndexManagerTest, GoMovesTheFilesOfUntickedEntriesToTheTrashInEntryOrder)
{
    // The index-4206 entry is fully present and shows Checked; index-4207 has one file and shows
    // mixed; index-9999 is not in the catalogue.
    const QStringList entry = filesOf("index-4206-*.fits");
    for (const QString& name : entry)
        IndexWindow::putIndexFile(name);
    // A mixed entry neither moves nor fetches.
    IndexWindow::putIndexFile("index-4207-03.fits");
    IndexWindow::putIndexFile("index-9999.fits");
    ui.delegate.show();
    ASSERT_EQ(ui.checkbox("index-4206-*.fits")->checkState(), Qt::Checked);
    ASSERT_EQ(ui.checkbox("index-4207-*.fits")->checkState(), Qt::PartiallyChecked);
    ui.statusText.setText("before");
    ui.statusLines.clear();

    // A click takes the full entry from Checked to Unchecked, which marks all of its files for the
    // Trash.
    ui.checkbox("index-4206-*.fits")->click();
    ASSERT_EQ(ui.checkbox("index-4206-*.fits")->checkState(), Qt::Unchecked);
    // Leaving the mixed entry mixed means it is neither trashed nor fetched.
    ui.checkbox("index-4207-*.fits")->setCheckState(Qt::PartiallyChecked);
    ui.goButton.click();

    QStringList removed;
    // Builds the expected status lines, one "Removed <name>" per file in entry order, while
    // checking each file reached the Trash.
    for (const QString& name : entry) {
        EXPECT_TRUE(IndexWindow::isInTrash(name)) << name.toStdString();
        removed << "Removed " + name;
    }
    EXPECT_EQ(ui.statusLines, removed);
    // Only the mixed entry's file and the uncatalogued file are left.
    EXPECT_EQ(IndexWindow::folderEntries(), QStringList({"index-4207-03.fits", "index-9999.fits"}));
    // After Go the queue bar is back at zero and no download runs, since no ticked entry is
    // missing a file.
    EXPECT_EQ(ui.queueIndicator.maxValue(), 33.0);
    EXPECT_EQ(ui.queueIndicator.integerValue(), 0);
    EXPECT_TRUE(ui.goButton.isEnabled());
    EXPECT_FALSE(ui.abortButton.isEnabled());
    EXPECT_FALSE(ui.delegate.download);
}

// Go moves a file to the Trash only when the window showed it present and the user unticked its
// entry: files that came after the window last read presence were never the user's choice.
struct TrashCase {
    // Label for SCOPED_TRACE.
    const char* name;
    // Everything before the Go that is checked.
    std::function<void(IndexWindow&)> steps;
    // Expected listings after Go, in name order.
    QStringList inFolder;
    QStringList inTrash;
};

// Each case builds its own IndexWindow inside the loop, so the folder and Trash are emptied
// between cases.
TEST(IndexManagerTrash, GoTrashesOnlyWhatTheWindowShowedPresentAndTheUserUnticked)
{
    const QStringList tycho = {"index-4110.fits", "index-4111.fits", "index-4112.fits", "index-4113.fits",
                               "index-4114.fits", "index-4115.fits", "index-4116.fits", "index-4117.fits",
                               "index-4118.fits", "index-4119.fits"};
    const QStringList tiles = filesOf("index-4205-*.fits");
    const TrashCase cases[] = {
        {"linked by hand after the window opened at the first start",
         [&](IndexWindow& ui) {
             // With nothing present the window opens with every box unticked; the links come
             // after, so Go must not trash them.
             ui.delegate.showIfNoIndexFound();
             for (const QString& name : tycho)
                 IndexWindow::linkIndexFile(name);
         },
         tycho,
         {}},
        {"restored from the Trash after a Go",
         [](IndexWindow& ui) {
             IndexWindow::linkIndexFile("index-4119.fits");
             ui.delegate.show();
             ui.checkbox("index-4119.fits")->click();
             ui.goButton.click();
             ASSERT_TRUE(IndexWindow::isInTrash("index-4119.fits"));
             // The file comes back after the window last read presence, so the second Go below
             // leaves it in place.
             IndexWindow::restoreFromTrash("index-4119.fits");
         },
         {"index-4119.fits"},
         {}},
        {"new files of an entry the user unticked",
         [&](IndexWindow& ui) {
             for (int i = 0; i < 5; ++i)
                 IndexWindow::putIndexFile(tiles[i]);
             ui.delegate.show();
             ASSERT_EQ(ui.checkbox("index-4205-*.fits")->checkState(), Qt::PartiallyChecked);
             // A mixed box goes to Checked on a click, so two clicks are needed to reach
             // Unchecked.
             ui.checkbox("index-4205-*.fits")->click(); // on
             ui.checkbox("index-4205-*.fits")->click(); // off
             // These two arrive after the window read presence, so only the five shown present go
             // to the Trash.
             IndexWindow::putIndexFile(tiles[5]);
             IndexWindow::putIndexFile(tiles[6]);
         },
         {tiles[5], tiles[6]},
         tiles.mid(0, 5)},
        {"an entry unticked while another appeared",
         [](IndexWindow& ui) {
             IndexWindow::linkIndexFile("index-4119.fits");
             ui.delegate.show();
             ui.checkbox("index-4119.fits")->click();
             // index-4118 appears unticked but was never shown present, so only index-4119 is
             // trashed.
             IndexWindow::linkIndexFile("index-4118.fits");
         },
         {"index-4118.fits"},
         {"index-4119.fits"}},
    };
    for (const TrashCase& row : cases) {
        SCOPED_TRACE(row.name);
        IndexWindow ui;
        row.steps(ui);

        ui.goButton.click();

        EXPECT_EQ(IndexWindow::folderEntries(), row.inFolder);
        EXPECT_EQ(IndexWindow::trashEntries(), row.inTrash);
        EXPECT_TRUE(ui.goButton.isEnabled());
        // No case ticks a missing file, so Go leaves nothing queued and re-enables itself.
        EXPECT_TRUE(ui.delegate.queue.isEmpty());
    }
}

// Presence is read again whenever the window becomes active; what the user changed stays.
TEST_F(IndexManagerTest, ActivatingTheWindowShowsPresenceAgainAndKeepsTheUsersChoices)
{
    const QStringList tiles = filesOf("index-4205-*.fits");
    IndexWindow::putIndexFile("index-4119.fits");
    ui.delegate.show();
    // Waits for real activation, so the later switch back is a true change of the active window.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return QApplication::activeWindow() == &ui.window; }));
    ui.checkbox("index-4119.fits")->click(); // off
    // index-4110 is absent, so ticking it asks for a fetch; the re-read must keep that choice.
    ui.checkbox("index-4110.fits")->click(); // on, to be fetched
    // Disk changes made after show(); only a re-read on activation can reveal them.
    IndexWindow::linkIndexFile("index-4111.fits");
    for (int i = 0; i < 5; ++i)
        IndexWindow::putIndexFile(tiles[i]);

    // Moves activation to another window and back to trigger the re-read.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return QApplication::activeWindow() == &other; }));
    ui.window.activateWindow();
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return QApplication::activeWindow() == &ui.window; }));

    // New presence shows: the linked file is Checked and 5 of 12 tiles give mixed. The user's
    // choices stay: index-4119 is Unchecked though present, and index-4110 is Checked though
    // absent. The untouched index-4112 stays Unchecked.
    EXPECT_EQ(ui.checkbox("index-4111.fits")->checkState(), Qt::Checked);
    EXPECT_EQ(ui.checkbox("index-4205-*.fits")->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(ui.checkbox("index-4119.fits")->checkState(), Qt::Unchecked);
    EXPECT_EQ(ui.checkbox("index-4110.fits")->checkState(), Qt::Checked);
    EXPECT_EQ(ui.checkbox("index-4112.fits")->checkState(), Qt::Unchecked);
}

TEST_F(IndexManagerTest, AFailedMoveToTheTrashIsShownAndLogged)
{
    IndexWindow::putIndexFile("index-4119.fits");
    IndexWindow::putIndexFile("index-4118.fits");
    ui.delegate.show();
    // The Trash cannot be made: a file stands where its folder belongs.
    const QString trash = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/Trash";
    {
        QFile blocker(trash);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const QString working = QDir::currentPath();
    // Runs from the test root so the checks at the end can see any Trash folders made relative to
    // the working directory.
    ASSERT_TRUE(QDir::setCurrent(TestEnvironment::root()));
    // Only index-4119 is unticked, so exactly one move is tried.
    ui.checkbox("index-4119.fits")->setCheckState(Qt::Unchecked);
    ui.statusLines.clear();

    QString log;
    {
        // Captures stderr only around Go, so the log holds just what the failed move wrote.
        StderrCapture capture;
        ui.goButton.click();
        log = capture.text();
    }

    // Restores the working directory and removes the blocker before any expectation, so later
    // tests get a usable Trash.
    QDir::setCurrent(working);
    QFile::remove(trash);
    EXPECT_EQ(ui.statusLines, QStringList{"Failed to remove index-4119.fits"});
    // The failure is logged once and names the file; both files stay in the folder.
    EXPECT_EQ(log.count("file failed "), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("index-4119.fits")) << log.toStdString();
    EXPECT_EQ(IndexWindow::folderEntries(), QStringList({"index-4118.fits", "index-4119.fits"}));
    // A failed move must not fall back to making the Trash's files or info folders in the working
    // directory.
    EXPECT_FALSE(QFileInfo::exists(TestEnvironment::root() + "/files"));
    EXPECT_FALSE(QFileInfo::exists(TestEnvironment::root() + "/info"));
}

TEST_F(IndexManagerTest, GoQueuesTheMissingFilesOfTickedEntries4100ViewFirst)
{
    const QStringList entry = filesOf("index-4205-*.fits");
    // Nine of the twelve tiles are present; 02, 05 and 11 are missing.
    for (const QString& name : entry)
        if (name != "index-4205-02.fits" && name != "index-4205-05.fits" && name != "index-4205-11.fits")
            IndexWindow::putIndexFile(name);
    ui.delegate.show();
    ui.checkbox("index-4205-*.fits")->setCheckState(Qt::Checked);
    // index-4110 is absent, so ticking it adds a fourth file to fetch.
    ui.checkbox("index-4110.fits")->setCheckState(Qt::Checked);
    // Nothing listens there: the first transfer is aborted before it can start.
    ui.delegate.setIndexServers(QUrl("http://127.0.0.1:9/4100/"), QUrl("http://127.0.0.1:9/4200/"));

    ui.goButton.click();

    // The 4100 file starts first; the three missing tiles wait in entry order. The bar's maximum
    // is the 4 files, and its value is 1 with the first one under way.
    EXPECT_EQ(ui.statusText.text(), "Downloading index-4110.fits");
    EXPECT_EQ(ui.delegate.queue,
              QStringList({"index-4205-02.fits", "index-4205-05.fits", "index-4205-11.fits"}));
    EXPECT_EQ(ui.queueIndicator.maxValue(), 4.0);
    EXPECT_EQ(ui.queueIndicator.integerValue(), 1);
    EXPECT_FALSE(ui.goButton.isEnabled());
    EXPECT_TRUE(ui.abortButton.isEnabled());
    // Stops the pending transfer before the fixture is destroyed.
    ui.abortButton.click();
}

TEST_F(IndexManagerTest, ButtonsWithOtherTitlesAreLeftAlone)
{
    // The box's title "index-4119" lacks ".fits", so it matches no catalogue entry even though it
    // sits among the 4100-series boxes.
    auto* odd = new QCheckBox("index-4119", ui.window.findChild<QWidget*>("series4100"));
    odd->setTristate(true);
    odd->setCheckState(Qt::PartiallyChecked);
    IndexWindow::putIndexFile("index-4119.fits");

    // show() must not touch the odd box's state, and ticking it must not queue anything.
    ui.delegate.show();
    EXPECT_EQ(odd->checkState(), Qt::PartiallyChecked);
    odd->setCheckState(Qt::Checked);
    ui.checkbox("index-4119.fits")->setCheckState(Qt::Checked);
    ui.goButton.click();
    EXPECT_TRUE(ui.delegate.queue.isEmpty());
    EXPECT_TRUE(IndexWindow::isInFolder("index-4119.fits"));
    // The queue bar's maximum stays at 33, so the odd box is not counted.
    EXPECT_EQ(ui.queueIndicator.maxValue(), 33.0);
}

TEST_F(IndexManagerTest, AClickNeverLeavesACheckboxMixed)
{
    struct Click {
        Qt::CheckState before;
        Qt::CheckState after;
    };
    QCheckBox* box = ui.checkbox("index-4203-*.fits");
    for (const Click& click : {Click{Qt::Unchecked, Qt::Checked}, Click{Qt::Checked, Qt::Unchecked},
                               Click{Qt::PartiallyChecked, Qt::Checked}}) {
        SCOPED_TRACE(click.before);
        box->setCheckState(click.before);
        box->click();
        EXPECT_EQ(box->checkState(), click.after);
    }
}

// Receives the URLs that QDesktopServices would give to a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Must be a slot: setUrlHandler calls it by the name "open".
    void open(const QUrl& url) { opened << url; }
};

TEST_F(IndexManagerTest, ReadMeOpensTheSolverSuiteDocumentation)
{
    UrlCatcher catcher;
    // Both schemes go to the catcher, so no browser is started.
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    ui.readmeButton.click();
    // Handlers are removed before the asserts, so a failed assert does not leave them pointing at
    // the catcher after it is destroyed.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");

    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.first(), SOLVER_SUITE_README_URL());
    EXPECT_TRUE(catcher.opened.first().path().endsWith("/doc/readme.html"));
}

} // namespace

#include "IndexManagerTest.moc"
