#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

// One HTTP(S) GET whose body is streamed into a file as it arrives, never held in memory.
//
// A transfer starts in a later turn of the creating thread's event loop and reports there, in
// this order: began(), receivedResponse() once the answer's headers are in, receivedData() for
// each piece written, then exactly one of finished() or failed(). The body is asked for
// uncompressed and goes to a temporary file in the destination's folder, unnamed while the body
// arrives where the file system allows it, else hidden as ".<name>.XXXXXX". Once the server has
// ended the body, the file is synced, the completeness check (when one is set) must accept it,
// and only then does it replace the destination, with the mode of a newly made file; a failed or
// cancelled transfer removes it. An answer with an HTTP error status is a failure, its
// body is not stored, and so is one whose end only the closing connection marks (no length, not
// chunked, not HTTP/2): it fails right after receivedResponse(). A handler may call cancel() from any signal; after cancel() or
// destruction nothing more is reported.
class Download : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Download)

public:
    // How long a transfer may go without receiving a byte before it fails.
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT = std::chrono::seconds(60);

    // Gives nothing when the finished file at the path is whole, else what is wrong with it.
    using CompletenessCheck = std::function<std::optional<QString>(const QString& path)>;

    // Nothing when `url` is not a valid http or https URL. Every transfer of one `network`
    // shares its connections; it must outlive the transfer.
    static std::unique_ptr<Download> create(QNetworkAccessManager& network, const QUrl& url,
                                            const QString& destination,
                                            std::chrono::milliseconds idleTimeout = IDLE_TIMEOUT);
    ~Download() override;

    // Set before the creating thread's event loop runs again.
    void setCompletenessCheck(CompletenessCheck check);
    void cancel();

signals:
    void began();
    // -1 when the server gives no length.
    void receivedResponse(qint64 expectedContentLength);
    void receivedData(qint64 length);
    void finished();
    void failed(const QString& description);

private:
    Download(QNetworkAccessManager& network, const QUrl& url, const QString& destination,
             std::chrono::milliseconds idleTimeout);

    void start();
    void respond();
    void writeBody();
    void startWriteBack();
    void complete();
    // Stops the transfer for good and drops the partial file; no signal.
    void stop();
    void fail(const QString& description);
    void failToWrite(int errorNumber);
    bool isRunning() const { return m_file != nullptr; }
    bool isSuccessStatus() const;
    // Whether the server marks where the body ends: a length, chunks, or an HTTP/2 stream.
    bool isEndOfBodyMarked() const;

    QNetworkAccessManager& m_network;
    QUrl m_url;
    QString m_destination;
    std::chrono::milliseconds m_idleTimeout;
    CompletenessCheck m_check;
    // Owned by m_network, which keeps it until it is deleted; null before start() and once the
    // transfer has ended.
    QNetworkReply* m_reply = nullptr;
    // Null once the transfer has ended, whichever way.
    std::unique_ptr<QTemporaryFile> m_file;
    // One read from the network layer, one write to the file.
    QByteArray m_chunk;
    // Where the write-back started by startWriteBack() has got to.
    qint64 m_written = 0;
    qint64 m_writeBackOffset = 0;
    bool m_responded = false;
    bool m_cancelled = false;
};
