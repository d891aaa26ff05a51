#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The folders of one user of the app, under a home of their own inside this test's HOME.
class UserFolders {
public:
    explicit UserFolders(const QString& name) : m_home(TestEnvironment::root() + QLatin1Char('/') + name)
    {
        for (const QString& folder : {dataHome(), m_home + QStringLiteral("/config"), m_home + QStringLiteral("/cache"),
                                      m_home + QStringLiteral("/runtime"), m_home + QStringLiteral("/tmp")}) {
            QDir().mkpath(folder);
            chmod(QFile::encodeName(folder).constData(), 0700);
        }
    }

    QString home() const { return m_home; }
    QString dataHome() const { return m_home + QStringLiteral("/data"); }
    QString workspace() const { return dataHome() + QStringLiteral("/ZT4Q9MWR7K.ORVENNA/Noctiplex"); }
    QString legacyFolder() const { return dataHome() + QStringLiteral("/Noctiplex"); }

    // The app's environment without a display, as a headless start has it.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("TMPDIR"), m_home + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    // The pipes are made last at start-up, once the workspace is the instance's.
    bool pipesMade() const
    {
        struct stat request {};
        struct stat response {};
        return stat(QFile::encodeName(workspace() + QStringLiteral("/request")).constData(), &request) == 0
               && S_ISFIFO(request.st_mode)
               && stat(QFile::encodeName(workspace() + QStringLiteral("/response")).constData(), &response) == 0
               && S_ISFIFO(response.st_mode);
    }

private:
    QString m_home;
};

// The real binary in an environment of its own; killed by its pid if it still runs at the end.
class Instance {
public:
    explicit Instance(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
        m_process.waitForStarted();
    }
    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    bool hasEnded()
    {
        return TestEnvironment::processEventsUntil([this] { return m_process.state() == QProcess::NotRunning; });
    }
    void kill()
    {
        m_process.kill();
        hasEnded();
    }
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QStringList errorLines()
    {
        return QString::fromLocal8Bit(m_process.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QProcess m_process;
};

// Every entry below `root` with its kind and mode, size, inode and modification time.
QStringList snapshot(const QString& root)
{
    QStringList lines;
    QDirIterator entries(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat info {};
        lstat(QFile::encodeName(path).constData(), &info);
        lines.append(QStringLiteral("%1 %2 %3 %4 %5.%6")
                         .arg(path)
                         .arg(info.st_mode, 0, 8)
                         .arg(info.st_size)
                         .arg(info.st_ino)
                         .arg(info.st_mtim.tv_sec)
                         .arg(info.st_mtim.tv_nsec));
    }
    lines.sort();
    return lines;
}

// A second start beside `first`: it ends with status 1 and says who runs.
void expectRefused(Instance& second, const Instance& first)
{
    ASSERT_TRUE(second.hasEnded()) << "the second start runs beside the first";
    EXPECT_EQ(second.exitCode(), 1);
    const QStringList lines = second.errorLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Noctiplex is already running (process %1)").arg(first.pid())))
        << lines.join(QLatin1Char('\n')).toStdString();
}

QString fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(SecondStart, IsRefusedAndChangesNothingOnDisk)
{
    const UserFolders user(QStringLiteral("idle"));
    Instance first(user.environment());
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return user.pipesMade(); }));
    const QStringList before = snapshot(user.home());

    Instance second(user.environment());
    expectRefused(second, first);

    // The thread sanitizer's runtime makes and removes a file of its own in TMPDIR at every
    // start: that folder's own time is left out, its entries are not.
    const QStringList after = snapshot(user.home());
    const QString temporaryFolder = user.home() + QStringLiteral("/tmp ");
    QStringList changed;
    for (const QString& line : before)
        if (!after.contains(line) && !line.startsWith(temporaryFolder))
            changed.append(QStringLiteral("- ") + line);
    for (const QString& line : after)
        if (!before.contains(line) && !line.startsWith(temporaryFolder))
            changed.append(QStringLiteral("+ ") + line);
    EXPECT_TRUE(changed.isEmpty()) << changed.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(first.isRunning());
}

// The legacy folder lies on another file system, so the first start copies it, slowly (each copy
// step and each removal waits); the second start comes while it copies. Every file of the
// original ends in the workspace.
TEST(SecondStart, DuringAMigrationLosesNoFile)
{
    const SmallFileSystem other(64 * 1024 * 1024);
    if (!other.isMounted())
        GTEST_SKIP() << "no second file system: " << other.whyNot().toStdString();
    const UserFolders user(QStringLiteral("migrating"));
    const QString original = other.path() + QStringLiteral("/Noctiplex/set.fits");
    QStringList names;
    for (int i = 0; i < 300; ++i) {
        names.append(QStringLiteral("file-%1").arg(i, 3, 10, QLatin1Char('0')));
        QDir().mkpath(original);
        QFile file(original + QLatin1Char('/') + names.last());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(names.last().toUtf8());
    }
    ASSERT_TRUE(QFile::link(other.path() + QStringLiteral("/Noctiplex"), user.legacyFolder()));
    QProcessEnvironment environment = user.environment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NOCTIPLEX_SLOW_FILE_OPERATIONS));
    environment.insert(QStringLiteral("NOCTIPLEX_TEST_FILE_DELAY_MS"), QStringLiteral("10"));
    // The preloaded library comes before the address sanitizer's runtime in a sanitizer build.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    const QString linkOrder = QStringLiteral("verify_asan_link_order=0");
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan.isEmpty() ? linkOrder : asan + QLatin1Char(':') + linkOrder);

    Instance first(environment);
    const QString staging = user.workspace() + QStringLiteral("/.set.fits.copying-%1").arg(first.pid());
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return QFileInfo(staging).isDir(); }));
    Instance second(environment);
    expectRefused(second, first);

    const QString moved = user.workspace() + QStringLiteral("/set.fits");
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return !QFileInfo::exists(original); }))
        << "the first start's migration has not ended";
    EXPECT_TRUE(first.isRunning());
    QStringList lost;
    for (const QString& name : names)
        if (fileText(moved + QLatin1Char('/') + name) != name)
            lost.append(name);
    EXPECT_TRUE(lost.isEmpty()) << lost.size() << " of " << names.size()
                                << " files lost: " << lost.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(QDir(moved).entryList(QDir::Files).size(), names.size());
}

// The lock of an instance that was killed is free: the next start runs and holds it.
TEST(SecondStart, TheLockOfAnInstanceThatDiedIsTakenOver)
{
    const UserFolders user(QStringLiteral("stale"));
    const QString lockFile = user.workspace() + QStringLiteral(".lock");
    {
        Instance killed(user.environment());
        ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return user.pipesMade(); }));
        killed.kill();
    }

    Instance next(user.environment());
    const QString holder = QString::number(next.pid()) + QLatin1Char('\n');
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return fileText(lockFile) == holder; }))
        << "the lock file reads " << fileText(lockFile).toStdString();
    Instance third(user.environment());
    expectRefused(third, next);
    EXPECT_TRUE(next.isRunning());
}

TEST(SecondStart, InstancesWithOtherDataHomesRunSideBySide)
{
    const UserFolders one(QStringLiteral("one"));
    const UserFolders two(QStringLiteral("two"));
    Instance first(one.environment());
    Instance second(two.environment());

    EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return one.pipesMade() && two.pipesMade(); }));
    EXPECT_TRUE(first.isRunning());
    EXPECT_TRUE(second.isRunning());
}
