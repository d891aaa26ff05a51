#include "HttpApiFixture.h"
#include "HttpClient.h"
#include "HttpLimits.h"
#include "LogColours.h"
#include "MultipartParser.h"
#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;

QJsonObject json(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

const QJsonObject UPLOAD_FAILED = json(R"({"status":"error","errormessage":"Upload failed"})");

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A multipart body of one part that repeats the boundary's own letter, which makes a naive
// delimiter search step one byte at a time and compare the whole delimiter at each.
QByteArray repetitivePost(const QByteArray& boundary, qsizetype partSize)
{
    const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n"
                            + QByteArray(partSize, 'a') + "\r\n--" + boundary + "--\r\n";
    return "POST /api/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary
           + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

using HttpUploadLimitsTest = HttpApiFixture;

// A boundary past RFC 2046's 70 characters makes the upload invalid, and no boundary makes the
// body cost more than its length: the server's CPU stays far below what a search that compares
// the whole delimiter at every byte would take, and a status request is answered meanwhile.
TEST_F(HttpUploadLimitsTest, BoundaryLengthAndSearchCost)
{
    constexpr qsizetype PART = 2 * 1024 * 1024;
    struct Case {
        qsizetype boundaryLength;
        const char* answer;
    };
    for (const Case& c : {Case{16000, R"({"status":"error","errormessage":"Invalid request"})"},
                          Case{HttpLimits::BOUNDARY_MAX + 1, R"({"status":"error","errormessage":"Invalid request"})"},
                          Case{HttpLimits::BOUNDARY_MAX, R"({"status":"success"})"}}) {
        SCOPED_TRACE(c.boundaryLength);
        const QByteArray request = repetitivePost(QByteArray(c.boundaryLength, 'a'), PART);
        const double cpuBefore = cpuSeconds();
        QByteArray answer;
        std::thread upload([&] { answer = HttpClient::exchange(port, request, 60s); });
        const QByteArray statusAnswer = HttpClient::exchange(port, "GET /api/status HTTP/1.1\r\n\r\n", 60s);
        upload.join();
        const double cpu = cpuSeconds() - cpuBefore;
        EXPECT_FALSE(json(HttpClient::bodyOf(statusAnswer)).isEmpty()) << statusAnswer.toStdString();
        EXPECT_EQ(json(HttpClient::bodyOf(answer)), json(c.answer)) << answer.left(300).toStdString();
        // Reading and storing 2 MiB takes milliseconds; the naive search over a 16,000-byte
        // delimiter took tens of seconds.
        EXPECT_LT(cpu, 3.0);
        TestEnvironment::processEventsUntil([this] { return status() != "busy"; }, 60s);
    }
}

// The boundary limit where the content type is read.
TEST(MultipartLimits, BoundaryOfSeventyCharactersAtMost)
{
    const auto boundary = [](qsizetype length) {
        return MultipartParser::boundary("multipart/form-data; boundary=" + QString(length, QLatin1Char('b')));
    };
    EXPECT_EQ(boundary(HttpLimits::BOUNDARY_MAX), QByteArray(HttpLimits::BOUNDARY_MAX, 'b'));
    EXPECT_EQ(boundary(HttpLimits::BOUNDARY_MAX + 1), std::nullopt);
}

// A part's header section (its lines with their line ends, and the empty line) may hold 16 KiB;
// one byte more makes the whole body invalid.
TEST(MultipartLimits, PartHeaderSectionOf16KiBAtMost)
{
    const QByteArray first = "Content-Disposition: form-data; name=\"image\"\r\n";
    const QByteArray fillName = "X-Fill: ";
    for (const qsizetype over : {qsizetype(0), qsizetype(1)}) {
        SCOPED_TRACE(over);
        const qsizetype fill = HttpLimits::PART_HEADER_SECTION_MAX + over - first.size() - fillName.size() - 2 - 2;
        const QByteArray headers = first + fillName + QByteArray(fill, 'f') + "\r\n\r\n";
        ASSERT_EQ(headers.size(), HttpLimits::PART_HEADER_SECTION_MAX + over);
        const std::vector<MultipartPart> parts =
            MultipartParser::split("multipart/form-data; boundary=b", "--b\r\n" + headers + "body\r\n--b--\r\n");
        ASSERT_EQ(parts.size(), over ? 0u : 1u);
        if (!over) {
            EXPECT_EQ(parts[0].body, "body");
        }
    }
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QString& value) : m_name(name), m_old(qgetenv(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnvironment() { qputenv(m_name, m_old); }

private:
    const char* m_name;
    QByteArray m_old;
};

QByteArray putHead(qint64 length)
{
    return "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// An upload reserves the length it announces against the free space of the temporary folder,
// less a margin and what other uploads still have to write. One that does not fit is answered
// at once, before its body, and its connection closes; one that fits beside them is stored.
TEST_F(HttpUploadLimitsTest, DiskReservedBeforeTheBody)
{
    constexpr qint64 MIB = 1024 * 1024;
    constexpr qint64 ROOM = 32 * MIB;
    SmallFileSystem small(HttpLimits::UPLOAD_DISK_MARGIN + ROOM);
    if (!small.isMounted())
        GTEST_SKIP() << "needs a small tmpfs for the temporary folder: " << small.whyNot().toStdString();
    const ScopedEnvironment temporary("TMPDIR", small.path());

    // Far more than the file system holds: refused without a byte of the body.
    const QByteArray refused = HttpClient::exchange(port, putHead(1024 * MIB), 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(refused)), UPLOAD_FAILED) << refused.toStdString();
    EXPECT_TRUE(refused.contains("\r\nConnection: close\r\n")) << refused.toStdString();

    // A slow upload holds three quarters of the room; another as large no longer fits.
    const int holder = HttpClient::connectLoopback(port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(HttpClient::sendAll(holder, putHead(ROOM * 3 / 4) + QByteArray(1024, 'h')));
    const QByteArray second = HttpClient::exchange(port, putHead(ROOM * 3 / 4), 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(second)), UPLOAD_FAILED) << second.toStdString();

    // A small one fits beside it and is stored.
    const QByteArray small1MiB(MIB, 's');
    const QByteArray stored = HttpClient::exchange(port, putHead(small1MiB.size()) + small1MiB, 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(stored)), json(R"({"status":"success"})")) << stored.toStdString();
    EXPECT_TRUE(logText().contains("Can't store upload")) << logText().toStdString();
    ::close(holder);
}

// A solution value that is not a finite number cannot be written as JSON: the status answer
// says so, still with status 200 and the JSON content type.
TEST_F(HttpUploadLimitsTest, NonFiniteSolutionValue)
{
    solver.done("\nDone in 1.0 seconds");
    solver.setSolutionValue(SolverDelegate::SolutionValue::RaCenter, 10.5);
    struct Case {
        SolverDelegate::SolutionValue which;
        double value;
        QByteArray body;
    };
    for (const Case& c :
         {Case{SolverDelegate::SolutionValue::DecCenter, std::numeric_limits<double>::infinity(),
               R"(Serialisation error: Invalid number value (infinite) for "dec" in JSON write)"},
          Case{SolverDelegate::SolutionValue::PixelScale, std::nan(""),
               R"(Serialisation error: Invalid number value (NaN) for "pixscale" in JSON write)"}}) {
        SCOPED_TRACE(c.body.toStdString());
        solver.setSolutionValue(c.which, c.value);
        const QByteArray answer = HttpClient::exchange(port, "GET /api/status HTTP/1.1\r\n\r\n", 60s);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.toStdString();
        EXPECT_TRUE(answer.contains("\r\nContent-Type: application/json\r\n")) << answer.toStdString();
        EXPECT_EQ(HttpClient::bodyOf(answer), c.body);
        solver.setSolutionValue(c.which, std::nullopt);
    }
}

} // namespace
