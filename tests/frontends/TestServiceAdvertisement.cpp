// DNS-SD advertisement against a real avahi-daemon on a private system bus, in network and mount
// namespaces of its own: it sees only its own loopback interface, so nothing leaves the machine,
// and its own /run, so it runs beside the machine's avahi-daemon.
#include "TestEnvironment.h"

#include "HttpServer.h"
#include "RecordingSolverView.h"
#include "SolverDelegate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What a test waits for at most: the daemons start in a second on a quiet machine.
constexpr std::chrono::seconds CEILING{60};

// Runs avahi-daemon (its arguments follow) with a fresh /run and only loopback, which is up.
// Each step execs the next, so the daemon keeps the pid it was started with.
const char PRIVATE_AVAHI[] = "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && ip link set lo up"
                             " && exec avahi-daemon \"$@\"";

// The system bus listens on the socket path put in for %1 and allows any user, owner, destination
// and message type, so the test's own daemons can use it freely.
const char BUS_CONFIG[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="signal"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="signal"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

// Keeps avahi-daemon on loopback and IPv4, with D-Bus on, wide-area off and no workstation or
// hinfo records published.
const char DAEMON_CONFIG[] = R"([server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
)";

// Writes the text as UTF-8, replacing whatever the file held.
void writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text.toUtf8());
}

class ServiceAdvertisementTest : public ::testing::Test {
protected:
    // The view is set first so publishing outcomes reach the log. start(0) leaves the port to the
    // server, and the test later reads it back with server.port().
    void SetUp() override
    {
        solver.setView(log.get());
        ASSERT_TRUE(server.start(0).started);
    }

    void TearDown() override
    {
        // Each daemon is stopped by its own pid.
        for (QProcess* daemon : {&avahi, &bus}) {
            // avahi-daemon is stopped before the bus it is connected to. Each daemon is given up
            // to five seconds to exit.
            if (daemon->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(daemon->processId()), SIGTERM);
                daemon->waitForFinished(5000);
            }
        }
        // Delivers any events the stopped daemons left pending before the next test.
        QCoreApplication::processEvents();
    }

    void setBus(const QString& socket)
    {
        // Must run before publish, since the D-Bus client library takes the system bus address
        // from this variable.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).toUtf8());
    }

    void publish()
    {
        // The callbacks turn the publishing outcome into solver log lines, which waitForLog
        // watches.
        server.publish(QString(), "_noctiplex._tcp", "Noctiplex",
                       {.didPublish = [this] { solver.netServiceDidPublish(); },
                        .didNotPublish = [this](const ServicePublisher::ErrorMap& errors) {
                            solver.netServiceDidNotPublish(errors);
                        }});
    }

    bool waitForLog(const QString& text)
    {
        // Polls the log text while processing events, and fails once CEILING passes without the
        // text appearing.
        return TestEnvironment::processEventsUntil([&] { return log->logText().contains(text); }, CEILING);
    }

    std::unique_ptr<RecordingSolverView> log = std::make_unique<RecordingSolverView>();
    SolverDelegate solver;
    HttpServer server{"Noctiplex test"};
    QProcess bus;
    QProcess avahi;
};

TEST_F(ServiceAdvertisementTest, NoDaemonReportsTheFailure)
{
    // No bus listens at this path, so publishing has to fail.
    setBus(TestEnvironment::root() + "/no-bus-here");
    publish();
    ASSERT_TRUE(waitForLog("Bonjour service failed"));
    // Waiting for the closing bracket makes sure the error-map line is complete before the log is
    // split. Exactly two lines are expected: the failure and an AvahiError with a negative code.
    ASSERT_TRUE(waitForLog("]"));
    const QStringList lines = log->logText().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(QRegularExpression(R"(^\["AvahiError": -\d+\]$)").match(lines[1]).hasMatch()) << lines[1].toStdString();
}

TEST_F(ServiceAdvertisementTest, BrowserFindsTheService)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "Needs root to run a private system bus, and avahi-daemon in namespaces of its own";

    const QString folder = TestEnvironment::root() + "/dnssd";
    QDir().mkpath(folder);
    const QString socket = folder + "/system_bus_socket";
    writeFile(folder + "/bus.conf", QString::fromLatin1(BUS_CONFIG).arg(socket));
    writeFile(folder + "/avahi-daemon.conf", QString::fromLatin1(DAEMON_CONFIG));
    setBus(socket);

    bus.start("dbus-daemon", {"--nofork", "--config-file=" + folder + "/bus.conf"});
    ASSERT_TRUE(bus.waitForStarted());
    // The socket file appears once dbus-daemon is listening, so avahi is started only after that.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return QFile::exists(socket); }));
    avahi.setProcessChannelMode(QProcess::ForwardedChannels);
    // With sh -c, the word after the script becomes $0 and the rest become "$@", which the script
    // hands to avahi-daemon.
    avahi.start("unshare", {"--mount", "--net", "--propagation", "private", "sh", "-c", PRIVATE_AVAHI, "avahi-daemon",
                            "-f", folder + "/avahi-daemon.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"});
    ASSERT_TRUE(avahi.waitForStarted());
    // avahi-browse exits with 0 only once it can reach the daemon over the bus, so it is retried
    // until then.
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [] { return QProcess::execute("avahi-browse", {"-at", "-p"}) == 0; }, CEILING));

    publish();
    ASSERT_TRUE(waitForLog("Bonjour service started")) << log->logText().toStdString();
    EXPECT_FALSE(log->logText().contains("failed"));

    const QString port = QString::number(*server.port());
    QString listing;
    const bool found = TestEnvironment::processEventsUntil(
        [&] {
            QProcess browse;
            // -r resolves each service and -p prints semicolon-separated fields. In resolved
            // lines, which start with "=", field 3 is the name, 4 the type and 8 the port.
            browse.start("avahi-browse", {"-rpt", "_noctiplex._tcp"});
            browse.waitForFinished(10000);
            listing = QString::fromUtf8(browse.readAllStandardOutput());
            for (const QString& line : listing.split('\n')) {
                const QStringList fields = line.split(';');
                // The port must be the one the server actually took, so an advertisement for some
                // other port does not count.
                if (fields.size() >= 9 && fields[0] == "=" && fields[3] == "Noctiplex" && fields[4] == "_noctiplex._tcp"
                    && fields[8] == port)
                    return true;
            }
            return false;
        },
        CEILING);
    EXPECT_TRUE(found) << listing.toStdString();
}

} // namespace
