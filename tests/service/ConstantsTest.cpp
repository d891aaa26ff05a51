/*
 * Pins down fixed tables and places the app depends on. It checks that the index catalogue FILES()
 * has its exact size, that findIndexEntry matches titles only exactly, that the workspace paths
 * sit under XDG_DATA_HOME and agree across threads, and that isIndexPresent counts any entry of
 * the name but follows links. It also checks that the log colours hold their exact values.
 */
#include "IndexCatalogue.h"
#include "LogColours.h"
#include "WorkspacePaths.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

#include <future>
#include <vector>

TEST(IndexCatalogue, HoldsThirtyThreeEntriesAndThreeHundredOneDistinctAscendingNames)
{
    const auto& entries = FILES();
    ASSERT_EQ(entries.size(), 33u);
    QSet<QString> names;
    qsizetype total = 0;
    for (const IndexEntry& entry : entries) {
        SCOPED_TRACE(entry.title.toStdString());
        // Each entry's file list must already be in ascending order.
        QStringList sorted = entry.files;
        sorted.sort();
        EXPECT_EQ(entry.files, sorted);
        for (const QString& name : entry.files) {
            EXPECT_TRUE(name.startsWith(QStringLiteral("index-41")) || name.startsWith(QStringLiteral("index-42")));
            EXPECT_TRUE(name.endsWith(QStringLiteral(".fits")));
            names.insert(name);
        }
        total += entry.files.size();
    }
    // A total equal to the number of distinct names means that no name is repeated within an entry
    // or across entries.
    EXPECT_EQ(total, 301);
    EXPECT_EQ(names.size(), 301);
}

TEST(IndexCatalogue, LooksUpEntriesByExactTitle)
{
    struct Case {
        const char* title;
        qsizetype count;
        const char* first;
        const char* last;
    };
    // Wildcard titles stand for numbered series of 48 or 12 files; a single-file title lists just
    // itself.
    const Case found[] = {
        {"index-4204-*.fits", 48, "index-4204-00.fits", "index-4204-47.fits"},
        {"index-4200-*.fits", 48, "index-4200-00.fits", "index-4200-47.fits"},
        {"index-4205-*.fits", 12, "index-4205-00.fits", "index-4205-11.fits"},
        {"index-4207-*.fits", 12, "index-4207-00.fits", "index-4207-11.fits"},
        {"index-4119.fits", 1, "index-4119.fits", "index-4119.fits"},
        {"index-4107.fits", 1, "index-4107.fits", "index-4107.fits"},
        {"index-4219.fits", 1, "index-4219.fits", "index-4219.fits"},
    };
    for (const Case& c : found) {
        SCOPED_TRACE(c.title);
        const QStringList* files = findIndexEntry(QString::fromLatin1(c.title));
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(files->size(), c.count);
        EXPECT_EQ(files->first(), QString::fromLatin1(c.first));
        EXPECT_EQ(files->last(), QString::fromLatin1(c.last));
    }
    // A member file of a series, a different letter case, and numbers the table lacks all miss, so
    // the lookup is by exact title only.
    for (const char* title : {"index-4207-00.fits", "INDEX-4119.fits", "index-4106.fits", "index-4220.fits", ""}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(findIndexEntry(QString::fromLatin1(title)), nullptr);
    }
}

TEST(WorkspacePlaces, LieInTheDataHomeAndNeverChange)
{
    const QString dataHome = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    std::vector<std::future<QString>> firstReads;
    // Eight threads make their first calls at once, so the path must come out the same even when
    // its first computation races with itself.
    for (int i = 0; i < 8; ++i)
        firstReads.push_back(std::async(std::launch::async, [] { return FOLDER(); }));
    for (auto& read : firstReads)
        EXPECT_EQ(read.get(), dataHome + QStringLiteral("/ZT4Q9MWR7K.ORVENNA/Noctiplex"));
    EXPECT_EQ(LEGACY_FOLDER(), dataHome + QStringLiteral("/Noctiplex"));
    // The config file lives inside the current workspace folder, not the legacy one.
    EXPECT_EQ(CONFIG(), FOLDER() + QStringLiteral("/noctiplex-0.cfg"));
}

TEST(IndexPresence, CountsAnythingOfThatNameInTheWorkspace)
{
    ASSERT_TRUE(QDir().mkpath(FOLDER()));
    // Checked right after the folder is made, before any file of that name exists in it.
    EXPECT_FALSE(isIndexPresent(QStringLiteral("index-4119.fits")));

    QFile empty(FOLDER() + QStringLiteral("/index-4119.fits"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    EXPECT_TRUE(isIndexPresent(QStringLiteral("index-4119.fits")));

    // A folder of that name counts as present just as a file does.
    ASSERT_TRUE(QDir(FOLDER()).mkdir(QStringLiteral("index-4118.fits")));
    EXPECT_TRUE(isIndexPresent(QStringLiteral("index-4118.fits")));
}

TEST(IndexPresence, FollowsLinksSoADanglingLinkIsAbsent)
{
    ASSERT_TRUE(QDir().mkpath(FOLDER()));
    // The target sits one level above the workspace, so it is not itself one of the names being
    // checked.
    const QString target = FOLDER() + QStringLiteral("/../target.fits");
    // Removed first so that a target left from an earlier run cannot make the dangling case pass.
    QFile::remove(target);
    struct Row {
        const char* label;
        const char* name;
        bool targetExists;
        bool present;
    };
    for (const Row& row : {Row{"link to a file", "index-4117.fits", true, true},
                           Row{"dangling link", "index-4116.fits", false, false}}) {
        SCOPED_TRACE(row.label);
        // Whether the target exists is set before the link is made, so the second row gets a link
        // whose target is gone.
        if (row.targetExists) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        } else {
            QFile::remove(target);
        }
        ASSERT_TRUE(QFile::link(target, FOLDER() + QLatin1Char('/') + QLatin1String(row.name)));
        EXPECT_EQ(isIndexPresent(QLatin1String(row.name)), row.present);
    }
}

TEST(LogColours, AreTheCalibratedValues)
{
    EXPECT_EQ(GREEN(), QColor::fromRgbF(0.0f, 0.6f, 0.0f, 1.0f));
    EXPECT_EQ(YELLOW(), QColor::fromRgbF(1.0f, 0.5f, 0.0f, 1.0f));
    EXPECT_EQ(RED(), QColor::fromRgbF(0.8f, 0.0f, 0.0f, 1.0f));
}
