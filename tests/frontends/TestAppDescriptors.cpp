// The real app under a low descriptor limit: no crowd of clients can take the descriptors its
// solve jobs need.
#include "AppFixture.h"
#include "HttpClient.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr rlim_t APP_DESCRIPTORS = 512;
constexpr int IDLE_CLIENTS = 600;

class AppDescriptorsTest : public AppFixture {
protected:
    AppDescriptorsTest() { descriptorLimit = APP_DESCRIPTORS; }
};

// A socket whose connection to the app's port is under way.
int startConnecting()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0)
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// More idle clients than the app has descriptors, then a whole job: the upload is stored and
// solved, the status answers, and the app is still running.
TEST_F(AppDescriptorsTest, IdleCrowdLeavesRoomForAJob)
{
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < rlim_t(IDLE_CLIENTS + 200))
        GTEST_SKIP() << "needs " << IDLE_CLIENTS + 200 << " descriptors, the hard limit is " << own.rlim_max;

    std::vector<pollfd> idle;
    for (int i = 0; i < IDLE_CLIENTS; ++i) {
        const int fd = startConnecting();
        ASSERT_GE(fd, 0);
        idle.push_back({.fd = fd, .events = POLLOUT, .revents = 0});
    }
    // Every connection is made (or refused) before the job comes.
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] {
        for (pollfd& client : idle) {
            if (client.events && ::poll(&client, 1, 0) > 0)
                client.events = 0;
        }
        return std::all_of(idle.begin(), idle.end(), [](const pollfd& client) { return client.events == 0; });
    }));

    const HttpClient::CurlResult upload = HttpClient::curl(
        {"-H", "Expect:", "-T", fieldPath, "-H", "Content-Disposition: attachment; filename=\"field.fits\"",
         url("/api/upload")});
    EXPECT_EQ(upload.output, "{\"status\":\"success\"}");
    expectSolved(finalStatus());
    EXPECT_EQ(status().value("status"), "done");
    EXPECT_EQ(app.state(), QProcess::Running) << app.readAll().toStdString();
    for (const pollfd& client : idle)
        ::close(client.fd);
}

} // namespace
