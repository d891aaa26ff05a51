#include "CountingReader.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "ServerSockets.h"

#include <gtest/gtest.h>

#include <QDir>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a test waits for at most: only a broken server takes this long, also on a busy machine.
constexpr std::chrono::seconds CEILING{60};

const HttpDeadlines SHORT_DEADLINES{.head = 600ms, .progress = 900ms, .idle = 1200ms, .lingering = 1000ms};
// Beyond every ceiling: a connection that closes within one was not closed by such a deadline.
constexpr std::chrono::milliseconds NEVER = 10min;
const HttpDeadlines NO_DEADLINES{.head = NEVER, .progress = NEVER, .idle = NEVER, .lingering = NEVER};

// A server with a status route and an upload route, on a free loopback port, with short deadlines.
class HttpServerTest : public ::testing::Test {
protected:
    virtual HttpDeadlines deadlines() const { return SHORT_DEADLINES; }

    void SetUp() override
    {
        server = std::make_unique<HttpServer>("Test", deadlines());
        server->route("GET", "/status", [](const HttpRequest&) {
            return HttpResponse{.contentType = "application/json", .body = "{\"status\":\"ready\"}"};
        });
        server->routeUpload("PUT", "/upload", [](const HttpRequest&) -> HttpHeadAnswer {
            return std::make_unique<CountingReader>();
        });
        ASSERT_TRUE(server->start(0).started);
        port = server->port().value_or(0);
        ASSERT_NE(port, 0);
    }

    std::unique_ptr<HttpServer> server;
    quint16 port = 0;
};

// The same server with no deadline at all, for tests whose clients may be slowed down by a busy
// machine: nothing but the client ends a connection.
class HttpServerWithoutDeadlinesTest : public HttpServerTest {
protected:
    HttpDeadlines deadlines() const override { return NO_DEADLINES; }
};

// Only the body-progress deadline, long enough that a busy machine's stall between two pieces of
// a paced body stays well within it.
constexpr std::chrono::milliseconds PACED_PROGRESS = 6s;
class HttpServerWithProgressDeadlineTest : public HttpServerTest {
protected:
    HttpDeadlines deadlines() const override
    {
        return {.head = NEVER, .progress = PACED_PROGRESS, .idle = NEVER, .lingering = NEVER};
    }
};

int openDescriptors()
{
    return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
}

void sendAll(int fd, const QByteArray& bytes)
{
    ASSERT_EQ(::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

// Reads what the server sends until it closes the connection or `timeout` passes.
QByteArray readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed)
{
    QByteArray answer;
    const Clock::time_point end = Clock::now() + timeout;
    *closed = false;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (::poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        answer.append(chunk, n);
    }
    return answer;
}

// 1,000 clients that connect and send nothing do not keep the next client out.
TEST_F(HttpServerWithoutDeadlinesTest, ThousandIdleConnectionsThenStatusAnswersAtOnce)
{
    constexpr int IDLE = 1000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The server raised the soft limit to the hard one; both ends of every connection live here.
    if (limit.rlim_cur < rlim_t(2 * IDLE + 100))
        GTEST_SKIP() << "needs " << 2 * IDLE + 100 << " descriptors, the hard limit is " << limit.rlim_max;
    std::vector<int> idle;
    for (int i = 0; i < IDLE; ++i) {
        const int fd = HttpClient::connectLoopback(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const QByteArray answer = HttpClient::exchange(port, "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(HttpClient::bodyOf(answer), "{\"status\":\"ready\"}");
    for (const int fd : idle)
        ::close(fd);
}

struct DeadlineCase {
    const char* name;
    // The one deadline that is short; the others never come.
    std::chrono::milliseconds HttpDeadlines::*deadline;
    QByteArray start;
    // Sent every 100 ms until the server closes; nothing when empty.
    QByteArray trickle;
    // Answers the server gives before the deadline closes the connection.
    int answers = 0;
};

std::ostream& operator<<(std::ostream& out, const DeadlineCase& c)
{
    return out << c.name;
}

class HttpDeadlineTest : public HttpServerTest, public ::testing::WithParamInterface<DeadlineCase> {
protected:
    HttpDeadlines deadlines() const override
    {
        HttpDeadlines deadlines = NO_DEADLINES;
        deadlines.*GetParam().deadline = SHORT_DEADLINES.*GetParam().deadline;
        return deadlines;
    }
};

TEST_P(HttpDeadlineTest, ClosesTheConnection)
{
    const DeadlineCase& c = GetParam();
    const std::chrono::milliseconds deadline = SHORT_DEADLINES.*c.deadline;
    const int fd = HttpClient::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const Clock::time_point started = Clock::now();
    if (!c.start.isEmpty())
        sendAll(fd, c.start);
    bool closed = false;
    QByteArray received;
    while (!closed && Clock::now() - started < CEILING) {
        received += readUntilClosed(fd, 100ms, &closed);
        if (!closed && !c.trickle.isEmpty())
            ::send(fd, c.trickle.constData(), c.trickle.size(), MSG_NOSIGNAL);
    }
    const auto elapsed = Clock::now() - started;
    ::close(fd);
    // Every other deadline lies beyond the ceiling, so this one closed it.
    EXPECT_TRUE(closed);
    EXPECT_EQ(received.count("HTTP/1.1 "), c.answers) << received.toStdString();
    // Checked a few times per deadline, so late perhaps, never early.
    EXPECT_GE(elapsed, deadline - 50ms);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, HttpDeadlineTest,
    ::testing::Values(DeadlineCase{"NothingSent", &HttpDeadlines::idle, "", ""},
                      DeadlineCase{"HeadNeverEnds", &HttpDeadlines::head, "GET /status HTTP/1.1\r\n", "X: y\r\n"},
                      DeadlineCase{"BodyStalls", &HttpDeadlines::progress,
                                   "PUT /upload HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", ""},
                      DeadlineCase{"IdleAfterKeepAlive", &HttpDeadlines::idle,
                                   "GET /status HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "", 1}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

// A body that keeps coming, slowly, is not cut off: the body deadline is about progress.
// The body as a whole takes longer than the progress deadline, but each piece comes within it.
// The slow pace is what is under test, so the pieces keep to a schedule fixed from the head:
// each goes once the server has read the one before and its time has come, and a late wake-up
// shortens the next pause instead of pushing every later piece back.
TEST_F(HttpServerWithProgressDeadlineTest, SlowBodyIsReadToTheEnd)
{
    const int fd = HttpClient::connectLoopback(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "PUT /upload HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
    const Clock::time_point headSent = Clock::now();
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(ServerSockets::waitUntilServerHasRead(fd));
        std::this_thread::sleep_until(headSent + i * PACED_PROGRESS / 8);
        sendAll(fd, "x");
    }
    bool closed = false;
    const QByteArray answer = readUntilClosed(fd, CEILING, &closed);
    ::close(fd);
    EXPECT_EQ(HttpClient::bodyOf(answer), "12");
}

TEST_F(HttpServerWithoutDeadlinesTest, DescriptorsComeBackOnceClientsClose)
{
    const int baseline = openDescriptors();
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
        const int fd = HttpClient::connectLoopback(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /status HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        clients.push_back(fd);
    }
    for (const int fd : clients) {
        char chunk[1024];
        ASSERT_GT(::recv(fd, chunk, sizeof chunk, 0), 0);
        ::close(fd);
    }
    const Clock::time_point end = Clock::now() + CEILING;
    while (openDescriptors() > baseline && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(), baseline);
}

// Each byte of the head arrives on its own (TCP_NODELAY, a pause after each), and so does the
// body; the answer is the same as for a request sent whole.
TEST_F(HttpServerWithoutDeadlinesTest, RequestOneBytePerRead)
{
    QByteArray request = "PUT /upload HTTP/1.1\r\n";
    for (int i = 0; i < 40; ++i)
        request += "X-" + QByteArray::number(i) + ": v\r\n";
    request += "Content-Length: 5\r\n\r\nabcde";
    const int fd = HttpClient::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const char byte : request) {
        sendAll(fd, QByteArray(1, byte));
        std::this_thread::sleep_for(200us);
    }
    bool closed = false;
    const QByteArray answer = readUntilClosed(fd, CEILING, &closed);
    ::close(fd);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.toStdString();
    EXPECT_EQ(HttpClient::bodyOf(answer), "5");
}

} // namespace
