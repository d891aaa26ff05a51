#include "DescriptorLimit.h"
#include "HttpApiFixture.h"
#include "HttpClient.h"
#include "HttpLimits.h"
#include "OpenFiles.h"
#include "ServerSockets.h"
#include "TestEnvironment.h"

#include "LogColours.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>

namespace {

const QByteArray FORM = "<form action='/api/upload' method='post' enctype='multipart/form-data'>Submit FITS file: "
                        "<input type='file' name='image'><input type='submit' value='Submit'></form>";
const QByteArray NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

// What a test waits for at most: only a broken server takes this long, also on a busy machine.
constexpr std::chrono::seconds ANSWER_CEILING{60};

QJsonObject json(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

void sendAll(int fd, const QByteArray& bytes)
{
    ASSERT_EQ(::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

// Reads from `fd` until what came ends with `ending`, the server closes or the ceiling passes.
QByteArray readUntil(int fd, const QByteArray& ending)
{
    QByteArray received;
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    const auto end = std::chrono::steady_clock::now() + ANSWER_CEILING;
    char chunk[4096];
    while (!received.endsWith(ending) && std::chrono::steady_clock::now() < end) {
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        received.append(chunk, n);
    }
    return received;
}

// Raw requests and the exact answer each must get; an empty answer means the connection is
// closed without one.
struct RawCase {
    const char* name;
    QByteArray request;
    QByteArray statusLine;
    QByteArray body = {};
};

std::ostream& operator<<(std::ostream& out, const RawCase& c)
{
    return out << c.name;
}

class HttpRawTest : public HttpApiFixture, public ::testing::WithParamInterface<RawCase> {};

TEST_P(HttpRawTest, Answers)
{
    const RawCase& c = GetParam();
    const QByteArray answer = HttpClient::exchange(port, c.request);
    if (c.statusLine.isEmpty()) {
        EXPECT_EQ(answer, QByteArray());
        return;
    }
    ASSERT_TRUE(answer.startsWith(c.statusLine + "\r\n")) << answer.toStdString();
    if (c.statusLine == "HTTP/1.1 404 Not Found") {
        // No body, no length, and nothing more on the connection.
        EXPECT_EQ(answer, NOT_FOUND);
    } else if (c.statusLine == "HTTP/1.1 200 OK") {
        EXPECT_TRUE(answer.contains("\r\nServer: Noctiplex 1.0.0\r\n"));
        EXPECT_TRUE(answer.contains("\r\nContent-Length: " + QByteArray::number(c.body.size()) + "\r\n"));
        EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n"));
        EXPECT_EQ(HttpClient::bodyOf(answer), c.body);
    } else {
        EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, HttpRawTest,
    ::testing::Values(
        RawCase{"Form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", FORM},
        RawCase{"Status", "GET /api/status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "{\"status\":\"ready\"}"},
        RawCase{"StatusWithQuery", "GET /api/status?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "{\"status\":\"ready\"}"},
        RawCase{"StatusWithClosingSlash", "GET /api/status/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
                "{\"status\":\"ready\"}"},
        RawCase{"StatusPercentEncoded", "GET /api/%73tatus HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
                "{\"status\":\"ready\"}"},
        RawCase{"GetUpload", "GET /api/upload HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        RawCase{"Head", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        RawCase{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        RawCase{"CapitalInPath", "GET /api/Status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        RawCase{"NotFoundEndsTheConnection",
                "GET /nowhere HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                "HTTP/1.1 404 Not Found"},
        RawCase{"TwoPiecesRequestLine", "GET /\r\n\r\n", ""},
        RawCase{"NegativeLength", "PUT /api/upload HTTP/1.1\r\nContent-Length: -5\r\n\r\n", ""},
        RawCase{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + QByteArray(HttpLimits::HEADER_SECTION_MAX, 'x') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large"},
        RawCase{"BodyTooLarge", "PUT /api/upload HTTP/1.1\r\nContent-Length: 1099511627776\r\n\r\n",
                "HTTP/1.1 413 Payload Too Large"},
        // A route that uses no body takes a small one, and refuses a larger one at the head.
        RawCase{"SmallBodyOfAGet",
                "GET / HTTP/1.1\r\nContent-Length: " + QByteArray::number(HttpLimits::UNUSED_BODY_MAX) + "\r\n\r\n"
                    + QByteArray(HttpLimits::UNUSED_BODY_MAX, 'b'),
                "HTTP/1.1 200 OK", FORM},
        RawCase{"LargerBodyOfAGet",
                "GET /api/status HTTP/1.1\r\nContent-Length: " + QByteArray::number(HttpLimits::UNUSED_BODY_MAX + 1)
                    + "\r\n\r\n",
                "HTTP/1.1 413 Payload Too Large"},
        // A body without a length is refused before any of it is read.
        RawCase{"ChunkedPut", "PUT /api/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                "HTTP/1.1 411 Length Required"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

using HttpApiTest = HttpApiFixture;

TEST_F(HttpApiTest, KeepAliveOnlyWhenAskedExactly)
{
    const QByteArray two = HttpClient::exchange(
        port, "GET /api/status HTTP/1.1\r\nConnection:  keep-alive \r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(two.count("HTTP/1.1 200 OK"), 2);
    EXPECT_EQ(two.count("Connection: keep-alive\r\n"), 1);
    EXPECT_TRUE(two.endsWith(FORM));

    const QByteArray one =
        HttpClient::exchange(port, "GET /api/status HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(one.count("HTTP/1.1 200 OK"), 1);
    EXPECT_FALSE(one.contains("keep-alive"));
}

TEST_F(HttpApiTest, PostStoresTheOnePart)
{
    const QByteArray image = QByteArray("SIMPLE  =                    T\r\n\n\r\0end", 38);
    const QString source = writeFile(TestEnvironment::root() + "/upload.fits", image);
    const HttpClient::CurlResult result =
        HttpClient::curl({"-F", "image=@" + source + ";filename=other.png", HttpClient::url(port, "/api/upload")});
    EXPECT_EQ(json(result.output), json("{\"status\":\"success\"}"));
    const QString path = temporaryFolder() + "image.fits";
    EXPECT_EQ(fileBytes(path), image);
    EXPECT_TRUE(logText().contains(QStringLiteral("\nProcessing HTTP request\n\nFile uploaded to %1 (38 bytes)\n").arg(path)))
        << logText().toStdString();
}

TEST_F(HttpApiTest, InvalidPostsGiveTheSolverBack)
{
    const QString source = writeFile(TestEnvironment::root() + "/a.fits", "data");
    const QString upload = HttpClient::url(port, "/api/upload");
    const struct {
        const char* name;
        QStringList arguments;
    } cases[] = {
        {"TwoParts", {"-F", "image=@" + source, "-F", "comment=x", upload}},
        {"QuotedBoundary",
         {"-H", "Content-Type: multipart/form-data; boundary=\"b1\"", "--data-binary",
          "--b1\r\n\r\nx\r\n--b1--\r\n", upload}},
        {"Preamble",
         {"-H", "Content-Type: multipart/form-data; boundary=b1", "--data-binary", "hello\r\n--b1\r\n\r\nx\r\n--b1--\r\n",
          upload}},
        {"OctetStream", {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + source, upload}},
        {"NoParts", {"-H", "Content-Type: multipart/form-data; boundary=b1", "--data-binary", "--b1--\r\n", upload}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = HttpClient::curl(c.arguments).output;
        EXPECT_EQ(json(answer), json("{\"status\":\"error\",\"errormessage\":\"Invalid request\"}"))
            << answer.toStdString();
        EXPECT_EQ(json(get("/api/status")), json("{\"status\":\"ready\"}"));
    }
    EXPECT_FALSE(logText().contains("File uploaded"));
    EXPECT_FALSE(QFile::exists(temporaryFolder() + "image.fits"));
}

// An upload that cannot be stored starts no job and gives the solver back, so a file an earlier
// upload left under the same name is never solved in its place.
TEST_F(HttpApiTest, UploadThatCannotBeStoredStartsNoJob)
{
    struct Case {
        const char* name;
        QByteArray storedName;
        std::function<void()> breakStore;
        std::function<void()> mendStore;
    };
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const Case cases[] = {
        {"NameTakenByAFolder", "taken.fits",
         [this] { ASSERT_TRUE(QDir().mkpath(temporaryFolder() + "taken.fits/inner")); }, [] {}},
        {"FileSizeLimit", "image.fits",
         [&before] {
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit small{64 * 1024, before.rlim_max};
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [&before] { setrlimit(RLIMIT_FSIZE, &before); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = temporaryFolder() + QFile::decodeName(c.storedName);
        c.breakStore();
        if (!QFileInfo(path).isDir()) {
            QFile earlier(path);
            ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
            earlier.write("SIMPLE from an earlier upload");
        }
        const QByteArray body(200 * 1024, 'x');
        const QByteArray answer = HttpClient::exchange(
            port, "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nContent-Disposition: attachment; filename=\"" + c.storedName + "\"\r\n\r\n" + body);
        c.mendStore();
        EXPECT_EQ(json(HttpClient::bodyOf(answer)), json("{\"status\":\"error\",\"errormessage\":\"Upload failed\"}"));
        EXPECT_EQ(status(), "ready");
        EXPECT_FALSE(logText().contains("File uploaded")) << logText().toStdString();
        EXPECT_TRUE(logText().contains("Can't store upload " + path + " (")) << logText().toStdString();
        if (!QFileInfo(path).isDir()) {
            EXPECT_EQ(fileBytes(path), "SIMPLE from an earlier upload");
        }
    }
}

// curl sends a body read from standard input chunked, without a length: it is refused before
// any of it is stored, so an earlier file of that name stays and no job starts.
TEST_F(HttpApiTest, ChunkedPutStoresNothing)
{
    const QString path = temporaryFolder() + "m42.jpg";
    writeFile(path, "an earlier m42.jpg");
    QProcess curl;
    curl.start("curl", {"-s", "--max-time", "30", "-D", "-", "-T", "-", "-H", "Expect:", "-H",
                        "Content-Disposition: attachment; filename=\"m42.jpg\"", HttpClient::url(port, "/api/upload")});
    ASSERT_TRUE(curl.waitForStarted());
    curl.write(QByteArray(100 * 1024, 'j'));
    curl.closeWriteChannel();
    ASSERT_TRUE(curl.waitForFinished(60000));
    const QByteArray answer = curl.readAllStandardOutput();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 411 Length Required\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << answer.toStdString();
    EXPECT_EQ(fileBytes(path), "an earlier m42.jpg");
    EXPECT_EQ(QDir(temporaryFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"m42.jpg"});
    EXPECT_EQ(json(get("/api/status")), json("{\"status\":\"ready\"}"));
    EXPECT_FALSE(logText().contains("File uploaded")) << logText().toStdString();
}

struct PutCase {
    const char* name;
    std::optional<QByteArray> contentDisposition;
    QByteArray storedName; // as bytes on disk
};

std::ostream& operator<<(std::ostream& out, const PutCase& c)
{
    return out << c.name;
}

class HttpPutTest : public HttpApiFixture, public ::testing::WithParamInterface<PutCase> {};

TEST_P(HttpPutTest, StoresUnderItsName)
{
    const PutCase& c = GetParam();
    const QByteArray body = QByteArray("body of ") + c.name;
    QByteArray request = "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (c.contentDisposition)
        request += "Content-Disposition: " + *c.contentDisposition + "\r\n";
    const QByteArray answer = HttpClient::exchange(port, request + "\r\n" + body);
    EXPECT_EQ(json(HttpClient::bodyOf(answer)), json("{\"status\":\"success\"}"));
    const QString path = temporaryFolder() + QFile::decodeName(c.storedName);
    EXPECT_EQ(fileBytes(path), body);
    EXPECT_TRUE(logText().contains(QStringLiteral("File uploaded to %1 (%2 bytes)").arg(path, QString::number(body.size()))))
        << logText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Names, HttpPutTest,
    ::testing::Values(PutCase{"NoHeader", std::nullopt, "image.fits"},
                      PutCase{"Attachment", "attachment; filename=\"m31.jpg\"", "m31.jpg"},
                      PutCase{"LastNameWins", "attachment; filename=\"a.jpg\"; filename=\"b.png\"", "b.png"},
                      PutCase{"ParentSteps", "attachment; filename=\"../../escape.fits\"", "escape.fits"},
                      PutCase{"EmptyName", "attachment; filename=\"\"", "image.fits"},
                      PutCase{"DotDot", "attachment; filename=\"a/..\"", "image.fits"},
                      PutCase{"UnclosedQuote", "attachment; filename=\"open.tif", "open.tif"},
                      PutCase{"BareValuePassedOver", "attachment; filename=bare.jpg", "image.fits"},
                      PutCase{"NoBlankAfterSemicolon", "attachment;filename=\"x.jpg\"", "image.fits"},
                      PutCase{"ExtendedFormPassedOver", "attachment; filename*=UTF-8''x.jpg", "image.fits"},
                      // Percent-encoded names hold "%1": the log message must show it as it is.
                      PutCase{"PercentDigitInName", "attachment; filename=\"x%1y%2.fits\"", "x%1y%2.fits"},
                      // Each header byte is one ISO 8859-1 character: "é" in UTF-8 becomes "Ã©".
                      PutCase{"NonAsciiBytes", "attachment; filename=\"\xc3\xa9t\xc3\xa9.nef\"",
                              "\xc3\x83\xc2\xa9t\xc3\x83\xc2\xa9.nef"}),
    [](const ::testing::TestParamInfo<PutCase>& info) { return std::string(info.param.name); });

TEST_F(HttpApiTest, PutWithEmptyBody)
{
    const HttpClient::CurlResult result =
        HttpClient::curl({"-X", "PUT", "--data-binary", "", HttpClient::url(port, "/api/upload")});
    EXPECT_EQ(json(result.output), json("{\"status\":\"success\"}"));
    EXPECT_EQ(fileBytes(temporaryFolder() + "image.fits"), QByteArray());
    EXPECT_TRUE(logText().contains("image.fits (0 bytes)\n"));
}

TEST_F(HttpApiTest, StatusReply)
{
    solver.failed("\nFailed to solve file");
    EXPECT_EQ(json(get("/api/status")), json("{\"status\":\"failed\",\"message\":\"Failed to solve file\"}"));

    solver.done("\nDone in 1.0 seconds");
    EXPECT_EQ(get("/api/status"), "{\"calibration\":{},\"status\":\"done\"}");

    solver.setSolutionValue(SolverDelegate::SolutionValue::RaCenter, 10.684708);
    solver.setSolutionValue(SolverDelegate::SolutionValue::DecCenter, -41.26875);
    solver.setSolutionValue(SolverDelegate::SolutionValue::Orientation, 179.5);
    solver.setSolutionValue(SolverDelegate::SolutionValue::PixelScale, 2.0);
    const QJsonObject calibration = json(get("/api/status"))["calibration"].toObject();
    EXPECT_EQ(calibration.size(), 4);
    EXPECT_DOUBLE_EQ(calibration["ra"].toDouble(), 10.684708);
    EXPECT_DOUBLE_EQ(calibration["dec"].toDouble(), -41.26875);
    EXPECT_DOUBLE_EQ(calibration["orientation"].toDouble(), 179.5);
    EXPECT_DOUBLE_EQ(calibration["pixscale"].toDouble(), 2.0);
}

// A busy solver refuses an upload as soon as its head is in, whether its body follows or never
// comes, and closes the connection although the client asked to keep it. The running job's
// status stays as it was.
TEST_F(HttpApiTest, BusySolverRefusesUploadsBeforeTheBody)
{
    const QByteArray keepAlive = " /api/upload HTTP/1.1\r\nConnection: keep-alive\r\n";
    const struct {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"PutWithBody", "PUT" + keepAlive + "Content-Length: 1\r\n\r\nx"},
        {"PostWithBody", "POST" + keepAlive + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1\r\n\r\nx"},
        {"PutBodyNeverSent", "PUT" + keepAlive + "Content-Length: 100000000\r\n\r\n"},
        {"PostBodyNeverSent",
         "POST" + keepAlive + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"},
    };
    ASSERT_TRUE(solver.claim("\nProcessing manual request"));
    QString expectedLog = "Processing manual request\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = HttpClient::exchange(port, c.request);
        EXPECT_EQ(json(HttpClient::bodyOf(answer)), json("{\"status\":\"error\",\"errormessage\":\"Solver busy\"}"));
        EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << answer.toStdString();
        EXPECT_EQ(json(get("/api/status")), json("{\"status\":\"busy\",\"message\":\"Processing manual request\"}"));
        // One red line each, with no blank line before it.
        expectedLog += "Solver busy\n";
        EXPECT_TRUE(logText().endsWith(expectedLog)) << logText().toStdString();
        EXPECT_EQ(colorOfLine("Solver busy"), RED());
    }
    solver.releaseClaim();
}

// The solver is claimed once the body is complete, not when the head arrives.
TEST_F(HttpApiTest, ClaimIsMadeWhenTheBodyIsComplete)
{
    const int fd = HttpClient::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const QByteArray head = "PUT /api/upload HTTP/1.1\r\nContent-Length: 6\r\n\r\nSIM";
    ASSERT_EQ(::send(fd, head.constData(), head.size(), MSG_NOSIGNAL), head.size());
    // Once the first body bytes are in the upload's file, the server has handled the head.
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [this] { return openFileBytes(QCoreApplication::applicationPid(), temporaryFolder()) == 3; }, ANSWER_CEILING));
    EXPECT_EQ(status(), "ready");
    // Another front end takes the solver meanwhile: the upload is refused at its end.
    ASSERT_TRUE(solver.claim("\nProcessing manual request"));
    ASSERT_EQ(::send(fd, "PLE", 3, MSG_NOSIGNAL), 3);
    const QByteArray answer = HttpClient::readToClose(fd);
    EXPECT_EQ(json(HttpClient::bodyOf(answer)), json("{\"status\":\"error\",\"errormessage\":\"Solver busy\"}"));
    EXPECT_FALSE(QFile::exists(temporaryFolder() + "image.fits"));
    solver.releaseClaim();
}

// The part's body reaches the file whole however the request is cut around its closing
// delimiter; the server reads each piece on its own.
TEST_F(HttpApiTest, PostCutAroundTheBoundary)
{
    const QByteArray body = "--b0\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a\"\r\n\r\n"
                            "SIMPLE\r\n--b\r\n--b0--\r\n";
    const QByteArray request = "POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const qsizetype closing = request.lastIndexOf("\r\n--b0--");
    for (qsizetype cut = closing - 6; cut <= closing + 8; ++cut) {
        SCOPED_TRACE(cut);
        const int fd = HttpClient::connectLoopback(port);
        ASSERT_GE(fd, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ASSERT_EQ(::send(fd, request.constData(), cut, MSG_NOSIGNAL), cut);
        // The server reads the first piece before the second is sent, so the cut is one it sees.
        ASSERT_TRUE(ServerSockets::waitUntilServerHasRead(fd));
        ASSERT_EQ(::send(fd, request.constData() + cut, request.size() - cut, MSG_NOSIGNAL), request.size() - cut);
        const QByteArray answer = HttpClient::readToClose(fd);
        EXPECT_EQ(json(HttpClient::bodyOf(answer)), json("{\"status\":\"success\"}"));
        EXPECT_EQ(fileBytes(temporaryFolder() + "image.fits"), "SIMPLE\r\n--b");
        TestEnvironment::processEventsUntil([this] { return status() != "busy"; }, ANSWER_CEILING);
    }
}

// Twenty uploads whose last byte arrives at the same moment: exactly one takes the solver.
TEST_F(HttpApiTest, SimultaneousUploadsOneWins)
{
    constexpr int UPLOADS = 20;
    const QByteArray body = "SIMPLE";
    const QByteArray request = "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size())
                               + "\r\n\r\n" + body;
    std::vector<int> sockets;
    for (int i = 0; i < UPLOADS; ++i) {
        const int fd = HttpClient::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.constData(), request.size() - 1, MSG_NOSIGNAL), request.size() - 1);
        sockets.push_back(fd);
    }
    for (const int fd : sockets)
        ASSERT_TRUE(ServerSockets::waitUntilServerHasRead(fd));
    for (const int fd : sockets)
        ::send(fd, request.constData() + request.size() - 1, 1, MSG_NOSIGNAL);
    int successes = 0;
    int refusals = 0;
    for (const int fd : sockets) {
        const QByteArray answer = HttpClient::readToClose(fd);
        const QJsonObject object = json(HttpClient::bodyOf(answer));
        successes += object == json("{\"status\":\"success\"}");
        refusals += object == json("{\"status\":\"error\",\"errormessage\":\"Solver busy\"}");
    }
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(refusals, UPLOADS - 1);
    EXPECT_EQ(logText().count("Solver busy"), UPLOADS - 1);
}

// Clients that leave mid-request or never read their answer cost the server nothing.
TEST_F(HttpApiTest, ClientsThatLeaveEarly)
{
    HttpClient::exchange(port, "PUT /api/upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\nonly ten!!",
                         std::chrono::milliseconds(50));
    HttpClient::exchange(port, "GET / HTTP/1.1\r\nHost: ", std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) {
        const int fd = HttpClient::connectLoopback(port);
        const QByteArray many = QByteArray("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n").repeated(200);
        ::send(fd, many.constData(), many.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    EXPECT_EQ(json(get("/api/status")), json("{\"status\":\"ready\"}"));
    // The upload that was cut off leaves no side file behind.
    EXPECT_EQ(QDir(temporaryFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Running out of descriptors makes accept fail for a while; the server waits it out.
TEST_F(HttpApiTest, AcceptSurvivesRunningOutOfDescriptors)
{
    const QByteArray readyBody = "{\"status\":\"ready\"}";
    // A connection in the middle of a request, which the server cannot close to make room. Its
    // answer shows when the server has handled what happened before it.
    const int witness = HttpClient::connectLoopback(port);
    ASSERT_GE(witness, 0);
    // One whole exchange while descriptors are plenty: UBSan's first check of each type on the
    // answer's way needs a pipe of its own.
    sendAll(witness, "GET /api/status HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(readUntil(witness, readyBody).endsWith(readyBody));
    sendAll(witness, "GET /api/status HTTP/1.1\r\nConnection: keep-alive\r\n");
    ASSERT_TRUE(ServerSockets::waitUntilServerHasRead(witness));
    const int listening = ServerSockets::listeningSocket(port);
    ASSERT_GE(listening, 0);

    // With the limit just above the descriptors in use, the client takes the last one.
    DescriptorLimit limit;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    ASSERT_TRUE(limit.tighten(probe + 1));
    const int client = HttpClient::connectLoopback(port);
    ASSERT_GE(client, 0);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int spareError = errno;
    if (spare >= 0)
        ::close(spare);
    ASSERT_EQ(spare, -1) << "descriptors did not run out";
    ASSERT_EQ(spareError, EMFILE);
    sendAll(client, "GET /api/status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return ServerSockets::acceptQueueLength(listening) == 1; }, ANSWER_CEILING));

    // The server handles readiness in the order it arose, so by the time it answers the witness it
    // has tried to accept the client. The witness goes on with a second request, so it never
    // becomes the idle connection the server would close to make room.
    sendAll(witness, "\r\nGET /api/status HTTP/1.1\r\n");
    EXPECT_TRUE(readUntil(witness, readyBody).endsWith(readyBody));
    EXPECT_EQ(ServerSockets::acceptQueueLength(listening), 1) << "the server took the client without a descriptor";

    limit.restore();
    EXPECT_EQ(HttpClient::bodyOf(HttpClient::readToClose(client)), readyBody);
    ::close(witness);
}

} // namespace
