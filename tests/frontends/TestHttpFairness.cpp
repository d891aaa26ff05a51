#include "CountingReader.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QByteArray KEEP_ALIVE_COUNT = "GET /count HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
const QByteArray COUNT_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nServer: Test\r\n"
                                "Connection: keep-alive\r\n\r\nx";

// A server whose "/count" route counts its requests and whose "/served" route answers that
// count; "/upload" counts a body and "/refuse" answers before the body.
class FairnessServer {
public:
    explicit FairnessServer(const HttpDeadlines& deadlines = {}, const HttpServerLimits& limits = {})
        : server("Test", deadlines, limits)
    {
        server.route("GET", "/count", [this](const HttpRequest&) {
            ++counted;
            return HttpResponse{.contentType = "text/plain", .body = "x"};
        });
        server.route("GET", "/served", [this](const HttpRequest&) {
            return HttpResponse{.contentType = "text/plain", .body = QByteArray::number(counted.load())};
        });
        server.routeUpload("PUT", "/upload",
                           [](const HttpRequest&) -> HttpHeadAnswer { return std::make_unique<CountingReader>(); });
        server.routeUpload("PUT", "/refuse", [](const HttpRequest&) -> HttpHeadAnswer {
            return HttpResponse{.contentType = "text/plain", .body = "refused"};
        });
        started = server.start(0).started;
        port = server.port().value_or(0);
    }

    std::atomic<int> counted{0};
    HttpServer server;
    bool started = false;
    quint16 port = 0;
};


// True once the server has closed `fd` (or reset it), within `timeout`.
bool closedByServer(int fd, std::chrono::milliseconds timeout = 60s)
{
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char chunk[4096];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0)
            return true;
    }
    return false;
}

bool enoughDescriptors(int needed)
{
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= rlim_t(needed);
}

// Clients that pipeline far more requests than the server answers in one turn, and read none
// of the answers: a new client is answered after at most a few rounds of a few requests each.
TEST(HttpFairness, PipeliningFloodLetsANewClientIn)
{
    constexpr int FLOODERS = 32;
    constexpr qsizetype FLOOD_BYTES = 2 * 1024 * 1024;
    FairnessServer fixture;
    ASSERT_TRUE(fixture.started);
    const QByteArray flood = KEEP_ALIVE_COUNT.repeated(FLOOD_BYTES / KEEP_ALIVE_COUNT.size());
    std::vector<int> flooders;
    for (int i = 0; i < FLOODERS; ++i) {
        const int fd = HttpClient::connectLoopback(fixture.port);
        ASSERT_GE(fd, 0);
        flooders.push_back(fd);
        // As much as the socket buffers take at once; the rest is dropped.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        qsizetype sent = 0;
        ssize_t n = 0;
        while (sent < flood.size() && (n = ::send(fd, flood.constData() + sent, flood.size() - sent, MSG_NOSIGNAL)) > 0)
            sent += n;
    }
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return fixture.counted >= FLOODERS * HttpLimits::REQUESTS_PER_ROUND * 4; }));

    const int before = fixture.counted;
    const Clock::time_point sent = Clock::now();
    const QByteArray answer = HttpClient::exchange(fixture.port, "GET /served HTTP/1.1\r\n\r\n", 60s);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_FALSE(HttpClient::bodyOf(answer).isEmpty()) << answer.toStdString();
    const int servedMeanwhile = HttpClient::bodyOf(answer).toInt() - before;
    // Accepting and reading the new client take a round each; give every flooder a few turns more.
    EXPECT_LE(servedMeanwhile, FLOODERS * HttpLimits::REQUESTS_PER_ROUND * 8)
        << "answered after " << waited.count() << " ms";
    RecordProperty("status_wait_ms", static_cast<int>(waited.count()));
    for (const int fd : flooders)
        ::close(fd);
}

// Answers to pipelined requests go out together at the end of a turn; a malformed request after
// them closes the connection without an answer of its own, but not without theirs.
TEST(HttpFairness, PipelinedAnswersSurviveAMalformedRequestAfterThem)
{
    FairnessServer fixture;
    ASSERT_TRUE(fixture.started);
    const QByteArray answer = HttpClient::exchange(fixture.port, KEEP_ALIVE_COUNT + KEEP_ALIVE_COUNT + "BAD\r\n", 60s);
    EXPECT_EQ(answer.count("HTTP/1.1 200 OK\r\n"), 2) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("\r\n\r\nx")) << answer.toStdString();
}

// At the connection limit the connection idle longest makes room for a new one; a connection
// in the middle of a request is never chosen.
TEST(HttpFairness, ConnectionLimitClosesTheLongestIdle)
{
    FairnessServer fixture({}, HttpServerLimits{.connections = 3});
    ASSERT_TRUE(fixture.started);
    const auto keepAliveRequest = [&](int fd) {
        EXPECT_TRUE(HttpClient::sendAll(fd, KEEP_ALIVE_COUNT));
        char chunk[4096];
        pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
        EXPECT_EQ(::poll(&waiting, 1, 60000), 1);
        EXPECT_GT(::recv(fd, chunk, sizeof chunk, 0), 0);
    };
    const int oldest = HttpClient::connectLoopback(fixture.port);
    keepAliveRequest(oldest);
    const int younger = HttpClient::connectLoopback(fixture.port);
    keepAliveRequest(younger);
    const int busy = HttpClient::connectLoopback(fixture.port);
    ASSERT_TRUE(HttpClient::sendAll(busy, "GET /count HTTP/1.1\r\n"));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return fixture.counted == 2; }));

    const QByteArray answer = HttpClient::exchange(fixture.port, "GET /served HTTP/1.1\r\n\r\n", 60s);
    EXPECT_EQ(HttpClient::bodyOf(answer), "2");
    EXPECT_TRUE(closedByServer(oldest));
    // The other two are still served.
    keepAliveRequest(younger);
    ASSERT_TRUE(HttpClient::sendAll(busy, "\r\n"));
    EXPECT_EQ(HttpClient::bodyOf(HttpClient::readToClose(busy, 60s)), "x");
    ::close(oldest);
    ::close(younger);
}

// An answer sent before the body (here a refusal) reaches the client whole, although the client
// goes on sending the body it announced: the server reads and drops it before closing, so the
// kernel never resets the connection under the answer.
TEST(HttpFairness, AnswerBeforeTheBodySurvivesTheClientSending)
{
    constexpr qsizetype BODY = 16 * 1024 * 1024;
    FairnessServer fixture(HttpDeadlines{.lingering = 60s});
    ASSERT_TRUE(fixture.started);
    const int fd = HttpClient::connectLoopback(fixture.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(HttpClient::sendAll(fd, "PUT /refuse HTTP/1.1\r\nContent-Length: " + QByteArray::number(BODY) + "\r\n\r\n"));
    // Sent while the answer is already on its way.
    EXPECT_TRUE(HttpClient::sendAll(fd, QByteArray(BODY, 'b')));
    ::shutdown(fd, SHUT_WR);
    const QByteArray answer = HttpClient::readToClose(fd, 60s);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.left(200).toStdString();
    EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n"));
    EXPECT_EQ(HttpClient::bodyOf(answer), "refused");
}

struct RateCase {
    const char* name;
    // Bytes sent every 100 ms.
    qsizetype bytesPerTick;
    bool answered;
};

std::ostream& operator<<(std::ostream& out, const RateCase& c)
{
    return out << c.name;
}

class HttpBodyRateTest : public ::testing::TestWithParam<RateCase> {};

// After the grace, a body must come at the minimum rate on average; a trickle that keeps making
// progress, and so never meets the progress deadline, is closed without an answer.
TEST_P(HttpBodyRateTest, MinimumRateAfterTheGrace)
{
    constexpr auto GRACE = 1s;
    constexpr qsizetype BODY = 24 * 1024;
    FairnessServer fixture(HttpDeadlines{.progress = 10min, .bodyRateGrace = GRACE, .bodyBytesPerSecond = 1000});
    ASSERT_TRUE(fixture.started);
    const int fd = HttpClient::connectLoopback(fixture.port);
    ASSERT_GE(fd, 0);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(HttpClient::sendAll(fd, "PUT /upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(BODY) + "\r\n\r\n"));
    qsizetype sent = 0;
    QByteArray answer;
    bool closed = false;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    while (!closed && Clock::now() - start < 60s) {
        if (::poll(&waiting, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            closed = n <= 0;
            if (n > 0)
                answer.append(chunk, n);
        } else if (sent < BODY) {
            const qsizetype piece = std::min(GetParam().bytesPerTick, BODY - sent);
            closed = !HttpClient::sendAll(fd, QByteArray(piece, 'b'));
            sent += piece;
        }
    }
    const auto lasted = Clock::now() - start;
    ::close(fd);
    ASSERT_TRUE(closed) << "still open after 60 s";
    if (GetParam().answered) {
        EXPECT_EQ(HttpClient::bodyOf(answer), QByteArray::number(BODY));
    } else {
        EXPECT_TRUE(answer.isEmpty()) << answer.toStdString();
        EXPECT_GE(lasted, GRACE);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, HttpBodyRateTest,
                         ::testing::Values(RateCase{"Trickle", 1, false},
                                           // 20 times the minimum.
                                           RateCase{"Steady", 2048, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReaderCase {
    const char* name;
    // Bytes of answers taken every 100 ms; 0 takes all that came.
    qsizetype bytesPerTick;
    bool answeredInFull;
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& c)
{
    return out << c.name;
}

class HttpAnswerRateTest : public ::testing::TestWithParam<ReaderCase> {};

// Answers, like bodies, must be taken at the minimum rate on average once the client has fallen
// behind and the grace is over: a pipelining client that reads its answers a few bytes at a time
// makes progress now and then, so it never meets the progress deadline, and is closed all the same.
TEST_P(HttpAnswerRateTest, MinimumRateAfterTheGrace)
{
    constexpr auto GRACE = 1s;
    constexpr int REQUESTS = 40000;
    FairnessServer fixture(HttpDeadlines{
        .head = 10min, .progress = 10min, .idle = 10min, .answerRateGrace = GRACE, .answerBytesPerSecond = 1000});
    ASSERT_TRUE(fixture.started);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A small receive window, so the answers the client leaves pile up on the server's side.
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(fixture.port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    const QByteArray requests = KEEP_ALIVE_COUNT.repeated(REQUESTS);
    qsizetype sent = 0;
    // Every answer is the same "x".
    const qsizetype answersSize = qsizetype(REQUESTS) * COUNT_ANSWER.size();
    qsizetype received = 0;
    bool closed = false;
    const Clock::time_point start = Clock::now();
    while (!closed && received < answersSize && Clock::now() - start < 60s) {
        if (sent < requests.size()) {
            const ssize_t n = ::send(fd, requests.constData() + sent, requests.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
        }
        // The server's close shows at once, however many answers still wait to be read.
        pollfd waiting{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
        if (GetParam().bytesPerTick > 0)
            std::this_thread::sleep_for(100ms);
        else
            ::poll(&waiting, 1, 100);
        if (::poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            closed = true;
            break;
        }
        char chunk[65536];
        const size_t wanted = GetParam().bytesPerTick > 0 ? size_t(GetParam().bytesPerTick) : sizeof chunk;
        const ssize_t n = ::recv(fd, chunk, wanted, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            closed = true;
        } else if (n > 0) {
            received += n;
        }
    }
    ::close(fd);
    if (GetParam().answeredInFull) {
        EXPECT_EQ(received, answersSize);
    } else {
        EXPECT_TRUE(closed) << "still open after 60 s, " << received << " bytes received";
        EXPECT_GE(Clock::now() - start, GRACE);
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, HttpAnswerRateTest,
                         ::testing::Values(ReaderCase{"SlowReader", 5, false}, ReaderCase{"Reader", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

qint64 residentBytes()
{
    QFile status("/proc/self/statm");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    return status.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// Bytes that have reached the server's end of its connections on `port` and wait to be read.
qint64 unreadByServer(quint16 port)
{
    qint64 unread = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            // sl local_address rem_address st tx_queue:rx_queue ...
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() > 4 && fields[1].split(':').value(1).toUInt(nullptr, 16) == port)
                unread += fields[4].split(':').value(1).toLongLong(nullptr, 16);
        }
    }
    return unread;
}

qint64 heapInUse()
{
    return static_cast<qint64>(::mallinfo2().uordblks);
}

// Slow clients' unfinished heads cost about their own size, and once the clients have gone the
// memory goes back to the system.
TEST(HttpFairness, MemoryFollowsTheBytesHeldAndComesBack)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers' allocators keep memory their own way";
    constexpr int CLIENTS = 1000;
    constexpr int LINES = 90;
    if (!enoughDescriptors(2 * CLIENTS + 100))
        GTEST_SKIP() << "needs " << 2 * CLIENTS + 100 << " descriptors";
    FairnessServer fixture(HttpDeadlines{.head = 10min, .idle = 10min});
    ASSERT_TRUE(fixture.started);
    // A head that is never finished: its lines stay with the server.
    QByteArray head = "GET /count HTTP/1.1\r\n";
    for (int i = 0; i < LINES; ++i)
        head += "X-Fill-" + QByteArray::number(i) + ": " + QByteArray(620, 'f') + "\r\n";
    const qint64 held = qint64(CLIENTS) * head.size();
    ::malloc_trim(0);
    const qint64 residentBefore = residentBytes();
    const qint64 heapBefore = heapInUse();

    std::vector<int> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        const int fd = HttpClient::connectLoopback(fixture.port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(HttpClient::sendAll(fd, head));
    }
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return unreadByServer(fixture.port) == 0 && heapInUse() - heapBefore >= held * 95 / 100; }))
        << "heap grew by " << (heapInUse() - heapBefore) << " for " << held << " bytes held";
    const qint64 grown = heapInUse() - heapBefore;
    EXPECT_LE(grown, held * 5 / 4) << "heap grew by " << grown << " for " << held << " bytes held";

    for (const int fd : clients)
        ::close(fd);
    constexpr qint64 SLACK = 32 * 1024 * 1024;
    EXPECT_TRUE(TestEnvironment::processEventsUntil([&] { return residentBytes() <= residentBefore + SLACK; }))
        << "resident " << residentBytes() << " against " << residentBefore << " before the clients";
}

} // namespace
