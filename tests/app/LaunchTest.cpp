/*
 * Starts the built noctiplex binary as a child process with the test's environment and watches its
 * effects from outside. The tests cover the workspace folder and migration under XDG_DATA_HOME,
 * the fallback to HOME/.local/share when that variable is relative, and the log lines on standard
 * error when port 8080 is held. Each test polls with processEventsUntil and then kills the app
 * whatever the outcome, so no test waits for it to exit on its own.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The real binary, offscreen, in this test's own HOME.
TEST(Launch, CreatesTheWorkspaceFolderAndMigratesTheLegacyFolder)
{
    const QString dataHome = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    const QString folder = dataHome + QStringLiteral("/ZT4Q9MWR7K.ORVENNA/Noctiplex");
    // The legacy entry is a folder named like an index file; mkpath makes both the legacy folder
    // and the entry.
    ASSERT_TRUE(QDir().mkpath(dataHome + QStringLiteral("/Noctiplex/index-4110.fits")));

    QProcess app;
    app.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
    ASSERT_TRUE(app.waitForStarted());

    const bool migrated = TestEnvironment::processEventsUntil(
        [&] { return QFileInfo(folder + QStringLiteral("/index-4110.fits")).isDir(); }, std::chrono::seconds(20));
    // Checked before the kill, so a crash during the launch fails the test even when the migration
    // happened.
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
    // A relative value: run from working, it would land in working/relative/data if it were used,
    // which the last check rules out.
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

// Without a display the log shows only on standard error: every line of it, one line each, the
// red ones marked. Here another program holds the port, as a headless run may find it.
TEST(Launch, WithoutADisplayTheLogGoesToStandardError)
{
    // A dual-stack socket (IPV6_V6ONLY off) bound to any address holds port 8080 for IPv4 too,
    // which makes the app log that its HTTP server can't start.
    const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(8080);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(blocker, 1), 0);

    QProcess app;
    app.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(TestEnvironment::binaryDir() + QStringLiteral("/noctiplex"), {});
    ASSERT_TRUE(app.waitForStarted());

    QByteArray errors;
    // Standard error arrives in pieces, so each poll appends to what came before and splits the
    // whole; a line cut across two reads is matched once it is complete.
    const auto lines = [&] {
        errors += app.readAllStandardError();
        return errors.split('\n');
    };
    const bool logged = TestEnvironment::processEventsUntil([&] {
        const QList<QByteArray> written = lines();
        return written.contains("noctiplex: error: Can't start HTTP server")
               && written.contains("noctiplex: IPC listener started");
    });
    app.kill();
    app.waitForFinished();
    ::close(blocker);
    EXPECT_TRUE(logged) << errors.toStdString();
}
