// Upload bodies reach their files off the server's event loop: a disk that stops answering
// delays only the uploads that write to it.
#include "FreezableFileSystem.h"
#include "HttpApiFixture.h"
#include "HttpClient.h"
#include "HttpLimits.h"
#include "OpenFiles.h"
#include "ScopedEnvironment.h"
#include "ServerSockets.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr qint64 MIB = 1024 * 1024;

QJsonObject json(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Bytes whose order shows: a piece written twice, lost or out of place changes the file.
QByteArray numberedBody(qsizetype size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i / 4096 + i) % 251);
    return body;
}

using HttpSlowDiskTest = HttpApiFixture;

// With the upload folder's file system frozen mid-upload, status requests are still answered and
// the server stops reading the upload, so its client cannot push the body into the server's
// memory. Once the disk answers again the whole body is stored in order and the upload succeeds.
TEST_F(HttpSlowDiskTest, UploadWaitsForTheDiskAndNothingElseDoes)
{
    constexpr qint64 BODY = 48 * MIB;
    FreezableFileSystem disk(HttpLimits::UPLOAD_DISK_MARGIN + 128 * MIB);
    if (!disk.isMounted())
        GTEST_SKIP() << "needs an ext4 file system that can be frozen: " << disk.whyNot().toStdString();
    const ScopedEnvironment temporary("TMPDIR", disk.path());
    const QString folder = temporaryFolder();
    const QByteArray body = numberedBody(BODY);

    const int upload = HttpClient::connectLoopback(port);
    ASSERT_GE(upload, 0);
    ASSERT_TRUE(HttpClient::sendAll(
        upload, "PUT /api/upload HTTP/1.1\r\nContent-Length: " + QByteArray::number(BODY) + "\r\n\r\n" + body.first(MIB)));
    ASSERT_TRUE(TestEnvironment::processEventsUntil(
        [&] { return openFileBytes(QCoreApplication::applicationPid(), folder) == MIB; }));
    ASSERT_TRUE(disk.freeze());
    // Once the server has read this, it has had to do something with it while the disk is frozen.
    ASSERT_TRUE(HttpClient::sendAll(upload, body.sliced(MIB, 64 * 1024)));
    ASSERT_TRUE(ServerSockets::waitUntilServerHasRead(upload));

    std::atomic<qint64> sent{MIB + 64 * 1024};
    std::thread sender([&] {
        for (qint64 at = sent; at < BODY; at += 64 * 1024) {
            const QByteArrayView piece = QByteArrayView(body).sliced(at, std::min<qint64>(64 * 1024, BODY - at));
            if (!HttpClient::sendAll(upload, piece))
                return;
            sent += piece.size();
        }
    });
    const QByteArray statusAnswer = HttpClient::exchange(port, "GET /api/status HTTP/1.1\r\n\r\n", 30s);
    EXPECT_EQ(json(HttpClient::bodyOf(statusAnswer)), json(R"({"status":"ready"})")) << statusAnswer.toStdString();
    // The socket buffers take a few MiB; the rest waits for the disk.
    EXPECT_FALSE(TestEnvironment::processEventsUntil([&] { return sent == BODY; }, 5s));
    EXPECT_LT(sent, BODY / 2);

    disk.thaw();
    sender.join();
    const QByteArray answer = HttpClient::readToClose(upload);
    EXPECT_EQ(json(HttpClient::bodyOf(answer)), json(R"({"status":"success"})")) << answer.toStdString();
    QFile stored(folder + QStringLiteral("image.fits"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == body);
}

} // namespace
