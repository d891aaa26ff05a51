#include "HttpApiFixture.h"
#include "HttpClient.h"
#include "HttpLimits.h"
#include "LogColours.h"
#include "MultipartParser.h"
#include "OpenFiles.h"
#include "ScopedEnvironment.h"
#include "SmallFileSystem.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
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

QByteArray putHead(qint64 length)
{
    return "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// An upload must fit when its head arrives: its announced length against the free space of the
// temporary folder, less a margin and what other uploads have still to write. One that does not
// fit is answered at once, before its body, and its connection closes.
TEST_F(HttpUploadLimitsTest, DiskReservedBeforeTheBody)
{
    constexpr qint64 MIB = 1024 * 1024;
    SmallFileSystem small(HttpLimits::UPLOAD_DISK_MARGIN + 32 * MIB);
    if (!small.isMounted())
        GTEST_SKIP() << "needs a small tmpfs for the temporary folder: " << small.whyNot().toStdString();
    const ScopedEnvironment temporary("TMPDIR", small.path());

    const QByteArray refused = HttpClient::exchange(port, putHead(1024 * MIB), 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(refused)), UPLOAD_FAILED) << refused.toStdString();
    EXPECT_TRUE(refused.contains("\r\nConnection: close\r\n")) << refused.toStdString();
    EXPECT_TRUE(logText().contains("Can't store upload")) << logText().toStdString();

    const QByteArray body(MIB, 's');
    const QByteArray stored = HttpClient::exchange(port, putHead(body.size()) + body, 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(stored)), json(R"({"status":"success"})")) << stored.toStdString();
}

// A trickling upload holds no more disk than it has sent and a bounded window ahead: beside one
// that announced nearly all the room (80 MiB file system, 64 MiB of it the margin), genuine
// uploads are stored one after another. Two uploads that together outgrow the room: the one that
// runs out of room fails, and the margin stays free.
TEST_F(HttpUploadLimitsTest, TrickleKeepsNoUploadOut)
{
    constexpr qint64 MIB = 1024 * 1024;
    constexpr qint64 ROOM = 16 * MIB;
    SmallFileSystem small(HttpLimits::UPLOAD_DISK_MARGIN + ROOM);
    if (!small.isMounted())
        GTEST_SKIP() << "needs a small tmpfs for the temporary folder: " << small.whyNot().toStdString();
    const ScopedEnvironment temporary("TMPDIR", small.path());
    const QString folder = temporaryFolder();
    const auto written = [&folder] { return openFileBytes(QCoreApplication::applicationPid(), folder); };

    const int trickle = HttpClient::connectLoopback(port);
    ASSERT_GE(trickle, 0);
    ASSERT_TRUE(HttpClient::sendAll(trickle, putHead(ROOM - MIB) + QByteArray(1024, 't')));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return written() == 1024; }));
    for (int upload = 0; upload < 3; ++upload) {
        SCOPED_TRACE(upload);
        const QByteArray body(MIB, char('a' + upload));
        const QByteArray stored = HttpClient::exchange(port, putHead(body.size()) + body, 60s);
        EXPECT_EQ(json(HttpClient::bodyOf(stored)), json(R"({"status":"success"})")) << stored.toStdString();
        TestEnvironment::processEventsUntil([this] { return status() != "busy"; }, 60s);
    }
    ::close(trickle);

    // The first holds its window; the second, announced beside it, is stored whole; the first then
    // finds no room to go on.
    const QByteArray firstBody(10 * MIB, 'f');
    const int first = HttpClient::connectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(HttpClient::sendAll(first, putHead(firstBody.size()) + firstBody.first(1024)));
    ASSERT_TRUE(TestEnvironment::processEventsUntil([&] { return written() == 1024; }));
    const QByteArray secondBody(10 * MIB, 's');
    const QByteArray second = HttpClient::exchange(port, putHead(secondBody.size()) + secondBody, 60s);
    EXPECT_EQ(json(HttpClient::bodyOf(second)), json(R"({"status":"success"})")) << second.toStdString();
    TestEnvironment::processEventsUntil([this] { return status() != "busy"; }, 60s);
    ASSERT_TRUE(HttpClient::sendAll(first, firstBody.sliced(1024)));
    const QByteArray firstAnswer = HttpClient::readToClose(first);
    EXPECT_EQ(json(HttpClient::bodyOf(firstAnswer)), UPLOAD_FAILED) << firstAnswer.toStdString();
    struct statvfs info {};
    ASSERT_EQ(::statvfs(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_GE(qint64(info.f_bavail) * qint64(info.f_frsize), HttpLimits::UPLOAD_DISK_MARGIN);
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
