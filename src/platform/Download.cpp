#include "Download.h"

#include "FileSystem.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Same as the redirect limit of the common browsers; a longer chain is a loop.
constexpr int MAX_REDIRECTS = 20;
// Caps what the network layer holds for us when the disk is slower than the network.
constexpr qint64 READ_BUFFER_SIZE = 1024 * 1024;
// One read from the network layer, one write to the file.
constexpr qsizetype CHUNK_SIZE = 256 * 1024;
// The finished file is synced to disk before it takes its name; starting the write-back of each
// such step while the body still arrives keeps that final sync short.
constexpr qint64 WRITE_BACK_STEP = 8 * 1024 * 1024;

bool isFetchable(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

QString describeError(const QNetworkReply& reply, std::chrono::milliseconds idleTimeout)
{
    // The idle timeout aborts the reply the same way a cancel does, and cancelled replies are
    // never listened to, so a cancellation that reaches us is the timeout.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("No data from %1 for %2 seconds")
            .arg(reply.url().toString())
            .arg(std::chrono::duration<double>(idleTimeout).count());
    return reply.errorString();
}

// Writes all of `length` bytes; gives 0 or the error number.
int writeAll(int fd, const char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, static_cast<size_t>(length));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        length -= written;
    }
    return 0;
}

} // namespace

std::unique_ptr<Download> Download::create(QNetworkAccessManager& network, const QUrl& url,
                                           const QString& destination, std::chrono::milliseconds idleTimeout)
{
    if (!isFetchable(url))
        return nullptr;
    return std::unique_ptr<Download>(new Download(network, url, destination, idleTimeout));
}

Download::Download(QNetworkAccessManager& network, const QUrl& url, const QString& destination,
                   std::chrono::milliseconds idleTimeout)
    : m_network(network), m_url(url), m_destination(destination), m_idleTimeout(idleTimeout)
{
    // Queued so the creator can connect to the signals first; dropped if the transfer is gone.
    QMetaObject::invokeMethod(this, &Download::start, Qt::QueuedConnection);
}

Download::~Download()
{
    stop();
}

void Download::setCompletenessCheck(CompletenessCheck check)
{
    m_check = std::move(check);
}

void Download::cancel()
{
    m_cancelled = true;
    stop();
}

void Download::start()
{
    if (m_cancelled)
        return;
    emit began();
    if (m_cancelled)
        return;

    const QFileInfo destination(m_destination);
    m_file = std::make_unique<QTemporaryFile>(destination.absolutePath() + QStringLiteral("/.")
                                              + destination.fileName() + QStringLiteral(".XXXXXX"));
    if (!m_file->open()) {
        fail(QStringLiteral("Couldn't write \"%1\": %2").arg(m_destination, m_file->errorString()));
        return;
    }
    m_chunk.resize(CHUNK_SIZE);

    QNetworkRequest request(m_url);
    request.setTransferTimeout(static_cast<int>(m_idleTimeout.count()));
    // Follows http to http or https, and https to https only: never to another scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MAX_REDIRECTS);
    // A compressed body has no length to show and is not the file itself.
    request.setRawHeader("Accept-Encoding", "identity");

    m_reply = m_network.get(request);
    m_reply->setReadBufferSize(READ_BUFFER_SIZE);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &Download::respond);
    connect(m_reply, &QNetworkReply::readyRead, this, &Download::writeBody);
    connect(m_reply, &QNetworkReply::finished, this, &Download::complete);
}

bool Download::isSuccessStatus() const
{
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

bool Download::isEndOfBodyMarked() const
{
    return m_reply->header(QNetworkRequest::ContentLengthHeader).isValid()
           || m_reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")
           || m_reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
}

void Download::respond()
{
    if (m_responded || !isSuccessStatus())
        return;
    m_responded = true;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    emit receivedResponse(length.isValid() ? length.toLongLong() : -1);
    // A body that only the closing connection ends looks the same whether the server sent all of
    // it or the connection broke: a cut at a boundary of the file's own structure would pass any
    // check of the content.
    if (isRunning() && !isEndOfBodyMarked())
        fail(QStringLiteral("%1 sent no length and no chunked body, so a cut-off answer cannot be told from a whole one")
                 .arg(m_url.toString()));
}

void Download::writeBody()
{
    if (!isSuccessStatus()) {
        // An error page is no index file; the reply's error reports it when it ends.
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }
    qint64 written = 0;
    while (m_reply->bytesAvailable() > 0) {
        const qint64 length = m_reply->read(m_chunk.data(), m_chunk.size());
        if (length <= 0)
            break;
        if (const int error = writeAll(m_file->handle(), m_chunk.constData(), length)) {
            failToWrite(error);
            return;
        }
        written += length;
    }
    if (written > 0) {
        m_written += written;
        startWriteBack();
        emit receivedData(written);
    }
}

void Download::startWriteBack()
{
    if (m_written - m_writeBackOffset < WRITE_BACK_STEP)
        return;
    // Only a hint to the kernel: a failure here costs time at the final sync, nothing else.
    sync_file_range(m_file->handle(), m_writeBackOffset, m_written - m_writeBackOffset, SYNC_FILE_RANGE_WRITE);
    m_writeBackOffset = m_written;
}

void Download::complete()
{
    if (m_reply->error() != QNetworkReply::NoError) {
        fail(describeError(*m_reply, m_idleTimeout));
        return;
    }
    if (!isSuccessStatus()) {
        fail(QStringLiteral("%1 answered with status %2")
                 .arg(m_url.toString(), m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString()));
        return;
    }
    writeBody();
    if (!isRunning())
        return;
    // The network layer can end a reply without an error when the connection closes early, and
    // it may send the request again after a broken connection: only the count tells.
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != m_written) {
        fail(QStringLiteral("%1 closed the connection after %2 of its %3 bytes")
                 .arg(m_url.toString())
                 .arg(m_written)
                 .arg(length.toLongLong()));
        return;
    }
    if (fdatasync(m_file->handle()) != 0) {
        failToWrite(errno);
        return;
    }
    if (m_check) {
        if (const std::optional<QString> problem = m_check(m_file->fileName())) {
            fail(QStringLiteral("%1 is not whole: %2").arg(m_url.toString(), *problem));
            return;
        }
    }
    QString reason;
    if (!FileSystem::giveDefaultMode(m_file->handle(), &reason)
        || !FileSystem::replace(m_file->fileName(), m_destination, &reason)) {
        fail(QStringLiteral("Couldn't write \"%1\": %2").arg(m_destination, reason));
        return;
    }
    m_file->setAutoRemove(false);
    m_file.reset();
    m_reply->disconnect(this);
    m_reply->deleteLater();
    m_reply = nullptr;
    emit finished();
}

void Download::stop()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    m_file.reset();
}

void Download::fail(const QString& description)
{
    stop();
    emit failed(description);
}

void Download::failToWrite(int errorNumber)
{
    fail(QStringLiteral("Couldn't write \"%1\": %2").arg(m_destination, FileSystem::reasonFor(errorNumber)));
}
