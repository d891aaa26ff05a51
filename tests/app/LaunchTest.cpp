#include "TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>

// The real binary, offscreen, in this test's own HOME.
TEST(Launch, CreatesTheWorkspaceFolderAndMigratesTheLegacyFolder)
{
    const QString dataHome = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    const QString folder = dataHome + QStringLiteral("/ZT4Q9MWR7K.ORVENNA/Noctiplex");
    ASSERT_TRUE(QDir().mkpath(dataHome + QStringLiteral("/Noctiplex/index-4110.fits")));

    QProcess app;
    app.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
    ASSERT_TRUE(app.waitForStarted());

    const bool migrated = TestEnvironment::processEventsUntil(
        [&] { return QFileInfo(folder + QStringLiteral("/index-4110.fits")).isDir(); }, std::chrono::seconds(20));
    EXPECT_EQ(app.state(), QProcess::Running);
    app.kill();
    app.waitForFinished();
    EXPECT_TRUE(migrated);
}

// A relative $XDG_DATA_HOME is invalid and ignored: the default under HOME is used instead.
TEST(Launch, IgnoresARelativeDataHome)
{
    const QString home = TestEnvironment::root();
    const QString working = home + QStringLiteral("/working");
    const QString folder = home + QStringLiteral("/.local/share/ZT4Q9MWR7K.ORVENNA/Noctiplex");
    ASSERT_TRUE(QDir().mkpath(working));

    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), QStringLiteral("relative/data"));
    app.setProcessEnvironment(environment);
    app.setWorkingDirectory(working);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
    ASSERT_TRUE(app.waitForStarted());

    const bool created = TestEnvironment::processEventsUntil(
        [&] { return QFileInfo(folder).isDir(); }, std::chrono::seconds(20));
    app.kill();
    app.waitForFinished();
    EXPECT_TRUE(created);
    EXPECT_TRUE(QDir(working).isEmpty()) << QDir(working).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                                                .join(", ")
                                                .toStdString();
}
