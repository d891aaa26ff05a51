/*
 * Tests Trash::moveToTrash against a home Trash under XDG_DATA_HOME that SetUp wipes before every
 * test, along with a fresh work folder under the test root. Each trashed file must show up as a
 * pair: files/<name> with the original bytes, and info/<name>.trashinfo with a percent-encoded
 * Path and a recent DeletionDate, which expectTrashed checks. The cases cover a name clash with an
 * earlier entry and with a file another program trashes mid-move, a Trash that cannot be made, a
 * file on a second file system (its own .Trash-<uid>), and a missing file.
 */
#include "Trash.h"

#include "OpenWatch.h"
#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Reads the variable on every call, so the path follows whatever the test environment has set.
QString homeTrash()
{
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Trash");
}

void writeFile(const QString& path, const QByteArray& content)
{
    // Parent folders are made first so that callers can name files deep in folders that don't
    // exist yet; a failed ASSERT here returns only from this helper, not from the test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    // A marker instead of empty bytes, so that a missing file can never compare equal to an
    // expected empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Checks that `trash` holds files/<name> with `content` and a matching info entry whose Path
// line reads `pathLine`.
void expectTrashed(const QString& trash, const QString& name, const QByteArray& content, const QByteArray& pathLine)
{
    EXPECT_EQ(contentOf(trash + "/files/" + name), content);
    const QByteArray info = contentOf(trash + "/info/" + name + ".trashinfo");
    const QList<QByteArray> lines = info.split('\n');
    // Three lines are indexed below, and a trailing line feed adds one empty element, so a full
    // entry splits into at least four.
    ASSERT_GE(lines.size(), 3) << info.toStdString();
    EXPECT_EQ(lines[0], "[Trash Info]");
    EXPECT_EQ(lines[1], "Path=" + pathLine);
    ASSERT_TRUE(lines[2].startsWith("DeletionDate=")) << info.toStdString();
    // 13 is the length of "DeletionDate=", so mid(13) leaves just the timestamp.
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(lines[2].mid(13)), Qt::ISODate);
    EXPECT_TRUE(date.isValid()) << lines[2].toStdString();
    // Allows a minute either way for the time between the move and this check.
    EXPECT_LT(std::abs(date.secsTo(QDateTime::currentDateTime())), 60);
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(homeTrash()).removeRecursively();
        // A test below leaves a plain file where the Trash folder belongs, which removeRecursively
        // would not delete.
        QFile::remove(homeTrash());
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
    }

    const QString folder = TestEnvironment::root() + QStringLiteral("/work");
};

TEST_F(TrashTest, MovesAFileIntoTheHomeTrashWithItsInfo)
{
    const QString path = folder + QStringLiteral("/index 4119%.fits");
    writeFile(path, "first");
    ASSERT_TRUE(Trash::moveToTrash(path));
    EXPECT_FALSE(QFileInfo::exists(path));
    // Only the file name part is escaped in the expected line: the space becomes %20 and the %
    // becomes %25, while the folder part is the raw local 8-bit path.
    expectTrashed(homeTrash(), "index 4119%.fits", "first", QFile::encodeName(folder) + "/index%204119%25.fits");

    // A second file of the same name keeps the first one.
    writeFile(path, "second");
    ASSERT_TRUE(Trash::moveToTrash(path));
    EXPECT_EQ(contentOf(homeTrash() + "/files/index 4119%.fits"), "first");
    // Hidden is included so that the count also covers any dot-named entry the move might create.
    const QStringList names = QDir(homeTrash() + "/files").entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(names.size(), 2) << names.join(", ").toStdString();
    // The second name is whichever one is not the first, so the test does not depend on how the
    // new name is formed.
    const QString other = names[0] == "index 4119%.fits" ? names[1] : names[0];
    expectTrashed(homeTrash(), other, "second", QFile::encodeName(folder) + "/index%204119%25.fits");
}

// Another program may trash a file of the same name between our claim on the name (the info
// file) and the move: its file is kept, and ours takes the next name.
TEST_F(TrashTest, AFileTrashedMeanwhileUnderTheSameNameIsKept)
{
    const QString path = folder + QStringLiteral("/index-4119.fits");
    writeFile(path, "ours");
    const QString theirs = homeTrash() + QStringLiteral("/files/index-4119.fits");
    ASSERT_TRUE(QDir().mkpath(homeTrash() + "/files") && QDir().mkpath(homeTrash() + "/info"));
    // The callback plays the other program: it writes a file at the name the move would take, so
    // the file lands after the claim and before the move.
    OpenWatch otherProgram(homeTrash() + "/info", [&] {
        QFile file(theirs);
        if (file.open(QIODevice::WriteOnly))
            file.write("theirs");
    });
    // Without the watch the race cannot be set up, so the test is skipped rather than passed.
    if (!otherProgram.isWatching())
        GTEST_SKIP() << "cannot act between the claim and the move: " << otherProgram.whyNot().toStdString();

    ASSERT_TRUE(Trash::moveToTrash(path));

    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(contentOf(theirs), "theirs");
    // The losing claim on the first name must not be left behind.
    EXPECT_FALSE(QFileInfo::exists(homeTrash() + "/info/index-4119.fits.trashinfo"));
    // The next name puts ".2" before the extension: index-4119.fits becomes index-4119.2.fits.
    expectTrashed(homeTrash(), "index-4119.2.fits", "ours", QFile::encodeName(path));
}

TEST_F(TrashTest, AHomeTrashThatCannotBeMadeFailsAndLeavesTheFile)
{
    // Making the Trash folder then fails with ENOTDIR, whose message the expected error ends with.
    writeFile(homeTrash(), "a file where the Trash folder belongs");
    const QString path = folder + QStringLiteral("/index-4119.fits");
    writeFile(path, "index");
    const QString working = QDir::currentPath();
    // With the work folder as the working directory, anything the call makes at a relative path
    // would show up in the listing checked at the end.
    ASSERT_TRUE(QDir::setCurrent(folder));

    QString error;
    const bool moved = Trash::moveToTrash(path, &error);

    // Restored before the expectations so that later tests keep the original working directory.
    QDir::setCurrent(working);
    EXPECT_FALSE(moved);
    EXPECT_EQ(error, QStringLiteral("Couldn't move \"%1\" to the Trash: Not a directory").arg(path));
    EXPECT_EQ(contentOf(path), "index");
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"index-4119.fits"});
}

TEST_F(TrashTest, AFileOnAnotherFileSystemGoesToThatFileSystemsTrash)
{
    SmallFileSystem other;
    if (!other.isMounted())
        GTEST_SKIP() << "no second file system: " << other.whyNot().toStdString();
    const QString path = other.path() + QStringLiteral("/sub/index-4119.fits");
    writeFile(path, "index");

    ASSERT_TRUE(Trash::moveToTrash(path));

    EXPECT_FALSE(QFileInfo::exists(path));
    // On another file system the trash is .Trash-<uid> at its mount root.
    const QString trash = other.path() + QStringLiteral("/.Trash-%1").arg(getuid());
    // There the Path line is relative to the mount root, not absolute.
    expectTrashed(trash, "index-4119.fits", "index", "sub/index-4119.fits");
    // The per-user trash must not be readable by group or others.
    EXPECT_EQ(QFileInfo(trash).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_FALSE(QFileInfo::exists(homeTrash() + "/files/index-4119.fits"));
}

TEST_F(TrashTest, AMissingFileIsNotMoved)
{
    QString error;
    EXPECT_FALSE(Trash::moveToTrash(folder + QStringLiteral("/index-4119.fits"), &error));
    // The error carries the system's message for ENOENT at its end.
    EXPECT_TRUE(error.endsWith(QStringLiteral("No such file or directory"))) << error.toStdString();
    // A failed move leaves no claim on the name in info/.
    EXPECT_FALSE(QFileInfo::exists(homeTrash() + "/info/index-4119.fits.trashinfo"));
}

} // namespace
