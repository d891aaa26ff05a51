#include "AppDelegate.h"

#include "SmallFileSystem.h"
#include "StderrCapture.h"
#include "TestEnvironment.h"
#include "WorkspacePaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class Migration : public ::testing::Test {
protected:
    void SetUp() override { QDir(TestEnvironment::root() + QStringLiteral("/data")).removeRecursively(); }

    const QString folder = TestEnvironment::root() + QStringLiteral("/data/group/Noctiplex");
    const QString legacy = TestEnvironment::root() + QStringLiteral("/data/Noctiplex");

    static void writeFile(const QString& path, const QByteArray& content = "x")
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    static QStringList entries(const QString& path)
    {
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDir::Name);
    }

    // A name taken in the workspace stops the migration there and keeps both files as they were.
    void expectAClashKeepsBothFiles(const QString& legacyFolder)
    {
        writeFile(folder + QStringLiteral("/index-4119.fits"), "new");
        writeFile(legacyFolder + QStringLiteral("/index-4119.fits"), "old");

        const auto error = AppDelegate::prepareWorkspace(folder, legacyFolder);

        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains(QStringLiteral("index-4119.fits"))) << error->toStdString();
        EXPECT_EQ(entries(folder), QStringList{QStringLiteral("index-4119.fits")});
        EXPECT_EQ(entries(legacyFolder), QStringList{QStringLiteral("index-4119.fits")});
        QFile kept(folder + QStringLiteral("/index-4119.fits"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), "new");
    }
};

} // namespace

TEST_F(Migration, FirstLaunchWithoutLegacyFolderCreatesTheWorkspaceSilently)
{
    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, legacy), std::nullopt);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, legacy), std::nullopt); // and again at the next launch
}

TEST_F(Migration, MovesFitsEntriesDeletesTheRestAndSkipsHiddenOnes)
{
    writeFile(legacy + QStringLiteral("/index-4119.fits"), "index");
    writeFile(legacy + QStringLiteral("/noctiplex-0.cfg"));
    ASSERT_EQ(mkfifo(QFile::encodeName(legacy + QStringLiteral("/request")).constData(), 0600), 0);
    writeFile(legacy + QStringLiteral("/.hidden.fits"));
    writeFile(legacy + QStringLiteral("/old.fit"));
    writeFile(legacy + QStringLiteral("/CAPS.FITS"));
    writeFile(legacy + QStringLiteral("/set.fits/inner.txt"));
    writeFile(legacy + QStringLiteral("/other/inner.fits"));

    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, legacy), std::nullopt);

    EXPECT_EQ(entries(legacy), QStringList{QStringLiteral(".hidden.fits")});
    EXPECT_EQ(entries(folder), (QStringList{QStringLiteral("index-4119.fits"), QStringLiteral("set.fits")}));
    QFile moved(folder + QStringLiteral("/index-4119.fits"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "index");
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/set.fits/inner.txt")));
}

TEST_F(Migration, StopsAtAnEntryWhoseNameIsTakenInTheWorkspace)
{
    expectAClashKeepsBothFiles(legacy);
}

TEST_F(Migration, AFileInPlaceOfTheWorkspaceFolderSkipsTheMigration)
{
    writeFile(folder, "not a folder");
    writeFile(legacy + QStringLiteral("/index-4119.fits"));

    const auto error = AppDelegate::prepareWorkspace(folder, legacy);

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(QFileInfo(folder).isFile());
    EXPECT_EQ(entries(legacy), QStringList{QStringLiteral("index-4119.fits")});
}

TEST_F(Migration, AFolderThatCannotBeCreatedIsReportedWithTheReason)
{
    struct Row {
        const char* label;
        QString blocked; // where a file stands
        const char* reason;
    };
    for (const Row& row : {Row{"the folder itself", folder, "File exists"},
                           Row{"a parent folder", QFileInfo(folder).absolutePath(), "Not a directory"}}) {
        SCOPED_TRACE(row.label);
        QDir(TestEnvironment::root() + QStringLiteral("/data")).removeRecursively();
        writeFile(row.blocked, "not a folder");

        const auto error = AppDelegate::prepareWorkspace(folder, legacy);

        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains(folder)) << error->toStdString();
        EXPECT_TRUE(error->endsWith(QLatin1String(row.reason))) << error->toStdString();
    }
}

// The legacy folder on a file system of its own, so that rename() fails with EXDEV.
class CrossDeviceMigration : public Migration {
protected:
    void SetUp() override
    {
        Migration::SetUp();
        if (!other.isMounted())
            GTEST_SKIP() << "no second file system: " << other.whyNot().toStdString();
    }

    SmallFileSystem other;
    const QString crossLegacy = other.path() + QStringLiteral("/Noctiplex");
};

TEST_F(CrossDeviceMigration, ALegacyFolderOnAnotherFileSystemIsCopiedThenRemoved)
{
    writeFile(crossLegacy + QStringLiteral("/index-4119.fits"), "index");
    writeFile(crossLegacy + QStringLiteral("/set.fits/inner.txt"), "inner");
    ASSERT_TRUE(QFile::link(QStringLiteral("index-4119.fits"), crossLegacy + QStringLiteral("/link.fits")));
    writeFile(crossLegacy + QStringLiteral("/noctiplex-0.cfg"));
    ASSERT_EQ(chmod(QFile::encodeName(crossLegacy + QStringLiteral("/index-4119.fits")).constData(), 0640), 0);

    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, crossLegacy), std::nullopt);

    EXPECT_TRUE(entries(crossLegacy).isEmpty()) << entries(crossLegacy).join(", ").toStdString();
    EXPECT_EQ(entries(folder), (QStringList{QStringLiteral("index-4119.fits"), QStringLiteral("link.fits"),
                                            QStringLiteral("set.fits")}));
    QFile moved(folder + QStringLiteral("/index-4119.fits"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "index");
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(folder + QStringLiteral("/index-4119.fits")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/link.fits")).symLinkTarget(), folder + QStringLiteral("/index-4119.fits"));
    QFile inner(folder + QStringLiteral("/set.fits/inner.txt"));
    ASSERT_TRUE(inner.open(QIODevice::ReadOnly));
    EXPECT_EQ(inner.readAll(), "inner");
}

// Sets or clears the immutable flag, which stops even root from removing the file; false where
// the file system has no such flag.
bool setImmutable(const QString& path, bool immutable)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

// Once the copy has taken its place the entry has moved, though part of the original could not
// be removed: the migration goes on, and the system log names what was left behind.
TEST_F(CrossDeviceMigration, AnOriginalThatCannotBeRemovedStillCountsAsMoved)
{
    const QString stuck = crossLegacy + QStringLiteral("/set.fits/inner.txt");
    writeFile(stuck, "inner");
    writeFile(crossLegacy + QStringLiteral("/index-4119.fits"), "index");
    if (!setImmutable(stuck, true))
        GTEST_SKIP() << "no immutable flag on the second file system";

    std::optional<QString> error;
    QString log;
    {
        const StderrCapture capture;
        error = AppDelegate::prepareWorkspace(folder, crossLegacy);
        log = capture.text();
    }
    setImmutable(stuck, false);

    EXPECT_EQ(error, std::nullopt) << error->toStdString();
    EXPECT_EQ(entries(folder), (QStringList{QStringLiteral("index-4119.fits"), QStringLiteral("set.fits")}));
    QFile inner(folder + QStringLiteral("/set.fits/inner.txt"));
    ASSERT_TRUE(inner.open(QIODevice::ReadOnly));
    EXPECT_EQ(inner.readAll(), "inner");
    EXPECT_EQ(log.count(QLatin1Char('\n')), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(crossLegacy + QStringLiteral("/set.fits"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Operation not permitted"))) << log.toStdString();
}

// File access as an unprivileged user for the life of the scope. Root may list any folder, so the
// tests that need one it cannot list take this thread's file-system identity elsewhere.
class AccessAsNobody {
public:
    static constexpr uid_t NOBODY = 65534;
    AccessAsNobody()
    {
        setfsgid(NOBODY);
        setfsuid(NOBODY);
    }
    ~AccessAsNobody()
    {
        setfsuid(0);
        setfsgid(0);
    }
    AccessAsNobody(const AccessAsNobody&) = delete;
    AccessAsNobody& operator=(const AccessAsNobody&) = delete;
};

void giveToNobody(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    ASSERT_EQ(lchown(name.constData(), AccessAsNobody::NOBODY, AccessAsNobody::NOBODY), 0) << name.constData();
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
        for (const QString& entry : QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            giveToNobody(path + QLatin1Char('/') + entry);
}

// A folder that can be entered but not listed: neither a copy nor a removal may take it for empty.
// The entry stays whole in the legacy folder, nothing of it reaches the workspace, and the
// reason is the real one.
TEST_F(CrossDeviceMigration, AFolderThatCannotBeListedStopsTheMigrationWithItsReason)
{
    struct Row {
        const char* label;
        QString entry;
    };
    for (const Row& row : {Row{"moved", QStringLiteral("dir.fits")}, Row{"deleted", QStringLiteral("other")}}) {
        SCOPED_TRACE(row.label);
        QDir(TestEnvironment::root() + QStringLiteral("/data")).removeRecursively();
        QDir(crossLegacy).removeRecursively();
        const QString locked = crossLegacy + QLatin1Char('/') + row.entry + QStringLiteral("/locked");
        writeFile(locked + QStringLiteral("/data"), "data");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(chmod(QFile::encodeName(TestEnvironment::root()).constData(), 0711), 0);
        giveToNobody(TestEnvironment::root() + QStringLiteral("/data"));
        giveToNobody(crossLegacy);
        ASSERT_EQ(chmod(QFile::encodeName(locked).constData(), 0311), 0);

        std::optional<QString> error;
        {
            const AccessAsNobody nobody;
            error = AppDelegate::prepareWorkspace(folder, crossLegacy);
        }
        chmod(QFile::encodeName(locked).constData(), 0755);

        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->endsWith(QStringLiteral("Permission denied"))) << error->toStdString();
        EXPECT_TRUE(entries(folder).isEmpty()) << entries(folder).join(", ").toStdString();
        QFile data(locked + QStringLiteral("/data"));
        ASSERT_TRUE(data.open(QIODevice::ReadOnly));
        EXPECT_EQ(data.readAll(), "data");
    }
}

// Read-only folders copied before the copy stopped do not keep the staging copy: nothing of it is
// left, the original keeps its modes, and once the user has fixed the folder the next start moves
// the entry with them.
TEST_F(CrossDeviceMigration, ACopyOfReadOnlyFoldersStoppedByAFolderThatCannotBeListedLeavesNothing)
{
    const QString entry = crossLegacy + QStringLiteral("/dir.fits");
    const QString locked = entry + QStringLiteral("/locked");
    // One before and one after the folder that cannot be listed, whatever order the listing gives.
    const QStringList readOnly{entry + QStringLiteral("/ro1"), entry + QStringLiteral("/ro2")};
    writeFile(readOnly[0] + QStringLiteral("/f"), "one");
    writeFile(locked + QStringLiteral("/data"), "data");
    writeFile(readOnly[1] + QStringLiteral("/f"), "two");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(chmod(QFile::encodeName(TestEnvironment::root()).constData(), 0711), 0);
    giveToNobody(TestEnvironment::root() + QStringLiteral("/data"));
    giveToNobody(crossLegacy);
    for (const QString& path : readOnly)
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0555), 0);
    ASSERT_EQ(chmod(QFile::encodeName(locked).constData(), 0311), 0);

    std::optional<QString> error;
    {
        const AccessAsNobody nobody;
        error = AppDelegate::prepareWorkspace(folder, crossLegacy);
    }

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->endsWith(QStringLiteral("Permission denied"))) << error->toStdString();
    EXPECT_TRUE(entries(folder).isEmpty()) << entries(folder).join(", ").toStdString();
    for (const QString& path : readOnly) {
        struct stat info {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0555u) << path.toStdString();
    }

    ASSERT_EQ(chmod(QFile::encodeName(locked).constData(), 0755), 0);
    {
        const AccessAsNobody nobody;
        const StderrCapture leftOfTheOriginal; // its read-only folders cannot be emptied
        error = AppDelegate::prepareWorkspace(folder, crossLegacy);
    }
    EXPECT_EQ(error, std::nullopt) << error->toStdString();
    EXPECT_EQ(entries(folder), QStringList{QStringLiteral("dir.fits")});
    struct stat copied {};
    ASSERT_EQ(stat(QFile::encodeName(folder + QStringLiteral("/dir.fits/ro1")).constData(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0555u);
}

// The pid of a process that has ended.
qint64 endedProcess()
{
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForStarted();
    const qint64 pid = process.processId();
    process.waitForFinished();
    return pid;
}

// An earlier start that was cut off mid-copy, by this build or one that named its copies by
// process, left hidden copies beside the entry's name; the next migration of the entry clears
// them, but not the copy of a process that still runs.
TEST_F(CrossDeviceMigration, CopiesLeftByAnInterruptedMigrationAreRemoved)
{
    const QString running = QStringLiteral(".set.fits.copying-%1").arg(getppid());
    writeFile(crossLegacy + QStringLiteral("/index-4119.fits"), "index");
    writeFile(crossLegacy + QStringLiteral("/set.fits/inner.txt"), "inner");
    writeFile(folder + QStringLiteral("/.index-4119.fits.copying-99999"), QByteArray(20000, 'x'));
    writeFile(folder + QStringLiteral("/.set.fits.copying-%1/inner.txt").arg(endedProcess()), "half");
    writeFile(folder + QLatin1Char('/') + running + QStringLiteral("/inner.txt"), "its own");
    writeFile(folder + QStringLiteral("/.other.fits.copying-1"), "not ours");

    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, crossLegacy), std::nullopt);

    EXPECT_EQ(entries(folder), (QStringList{QStringLiteral(".other.fits.copying-1"), running,
                                            QStringLiteral("index-4119.fits"), QStringLiteral("set.fits")}));
    EXPECT_TRUE(entries(crossLegacy).isEmpty()) << entries(crossLegacy).join(", ").toStdString();
}

// A copy that an earlier start left with the modes of the original's read-only folders is removed
// all the same, by the user who made it.
TEST_F(CrossDeviceMigration, ACopyLeftWithReadOnlyFoldersIsRemoved)
{
    const QString left = folder + QStringLiteral("/.dir.fits.copying-%1").arg(endedProcess());
    writeFile(crossLegacy + QStringLiteral("/dir.fits/f"), "f");
    writeFile(left + QStringLiteral("/ro/f"), "half");
    ASSERT_EQ(chmod(QFile::encodeName(TestEnvironment::root()).constData(), 0711), 0);
    giveToNobody(TestEnvironment::root() + QStringLiteral("/data"));
    giveToNobody(crossLegacy);
    for (const QString& path : {left + QStringLiteral("/ro"), left})
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0555), 0);

    std::optional<QString> error;
    {
        const AccessAsNobody nobody;
        error = AppDelegate::prepareWorkspace(folder, crossLegacy);
    }

    EXPECT_EQ(error, std::nullopt) << error->toStdString();
    EXPECT_EQ(entries(folder), QStringList{QStringLiteral("dir.fits")});
}

// A file that grows while its entry is copied: the copy does not hold what the original holds, so
// it does not take the entry's place, and the original stays whole.
TEST_F(CrossDeviceMigration, AnEntryThatChangesWhileItIsCopiedStaysWhereItIs)
{
    const QString entry = crossLegacy + QStringLiteral("/set.fits");
    ASSERT_TRUE(QDir().mkpath(entry + QStringLiteral("/a")));
    ASSERT_TRUE(QDir().mkpath(entry + QStringLiteral("/b")));
    // The folder copied first holds the growing file; copying the many files of the other gives it
    // time to grow before the copy is looked at.
    const QStringList order = QDir(entry).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    ASSERT_EQ(order.size(), 2);
    for (int i = 0; i < 200; ++i)
        writeFile(entry + QLatin1Char('/') + order[1] + QStringLiteral("/file-%1").arg(i));
    const QString growing = entry + QLatin1Char('/') + order[0] + QStringLiteral("/growing");
    const int fd = open(QFile::encodeName(growing).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop = false;
    qint64 written = 0;
    std::thread writer([&] {
        while (!stop) {
            if (write(fd, "x", 1) == 1)
                ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const auto error = AppDelegate::prepareWorkspace(folder, crossLegacy);
    stop = true;
    writer.join();
    close(fd);

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("the copy does not hold what the original holds")))
        << error->toStdString();
    EXPECT_TRUE(entries(folder).isEmpty()) << entries(folder).join(", ").toStdString();
    EXPECT_EQ(QFileInfo(growing).size(), written);
    EXPECT_EQ(QDir(entry + QLatin1Char('/') + order[1]).entryList(QDir::Files).size(), 200);
}

TEST_F(CrossDeviceMigration, AClashOnAnotherFileSystemKeepsBothFiles)
{
    expectAClashKeepsBothFiles(crossLegacy);
}

TEST(Launching, QtsOwnDataFolderIsNotTheLegacyFolder)
{
    QCoreApplication::setApplicationName(QStringLiteral("Noctiplex"));
    AppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    EXPECT_NE(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), LEGACY_FOLDER());
    EXPECT_NE(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), FOLDER());
}

TEST_F(Migration, ALegacyPathThatCannotBeListedEndsTheMigrationSilently)
{
    writeFile(legacy, "a file, not a folder");
    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, legacy), std::nullopt);
    EXPECT_TRUE(QFileInfo(legacy).isFile());
}
