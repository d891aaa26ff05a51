#include "AppDelegate.h"

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class Migration : public ::testing::Test {
protected:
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
    writeFile(folder + QStringLiteral("/index-4119.fits"), "new");
    writeFile(legacy + QStringLiteral("/index-4119.fits"), "old");

    const auto error = AppDelegate::prepareWorkspace(folder, legacy);

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("index-4119.fits"))) << error->toStdString();
    QFile kept(folder + QStringLiteral("/index-4119.fits"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "new");
    EXPECT_TRUE(QFileInfo::exists(legacy + QStringLiteral("/index-4119.fits")));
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

TEST_F(Migration, ALegacyPathThatCannotBeListedEndsTheMigrationSilently)
{
    writeFile(legacy, "a file, not a folder");
    EXPECT_EQ(AppDelegate::prepareWorkspace(folder, legacy), std::nullopt);
    EXPECT_TRUE(QFileInfo(legacy).isFile());
}
