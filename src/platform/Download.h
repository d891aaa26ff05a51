#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

// One HTTP(S) GET whose body is streamed into a file as it arrives, never held in memory.
//
// A transfer starts in a later turn of the creating thread's event loop and reports there, in
// this order: began(), receivedResponse() once the answer's headers are in, receivedData() for
// each piece written, then exactly one of finished() or failed(). The body goes to a temporary
// file beside the destination, which replaces the destination only when the whole body is in,
// so a partial file is never visible under its final name; a failed or cancelled transfer
// removes it. An answer with an HTTP error status is a failure, its body is not stored.
// After cancel() or destruction nothing more is reported.
class Download : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Download)

public:
    // How long a transfer may go without receiving a byte before it fails.
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT = std::chrono::seconds(60);

    // Nothing when `url` is not a valid http or https URL.
    static std::unique_ptr<Download> create(const QUrl& url, const QString& destination,
                                            std::chrono::milliseconds idleTimeout = IDLE_TIMEOUT);
    ~Download() override;

    void cancel();

signals:
    void began();
    // -1 when the server gives no length.
    void receivedResponse(qint64 expectedContentLength);
    void receivedData(qint64 length);
    void finished();
    void failed(const QString& description);

private:
    Download(const QUrl& url, const QString& destination, std::chrono::milliseconds idleTimeout);

    void start();
    void respond();
    void writeBody();
    void startWriteBack();
    void complete();
    // Stops the transfer for good and drops the partial file; no signal.
    void stop();
    void fail(const QString& description);
    bool isSuccessStatus() const;

    QUrl m_url;
    QString m_destination;
    std::chrono::milliseconds m_idleTimeout;
    std::unique_ptr<QNetworkAccessManager> m_network;
    // Owned by m_network; null before start() and after stop().
    QNetworkReply* m_reply = nullptr;
    // Null once the transfer has ended, whichever way.
    std::unique_ptr<QSaveFile> m_file;
    // Where the write-back started by startWriteBack() has got to.
    qint64 m_writeBackOffset = 0;
    bool m_responded = false;
    bool m_cancelled = false;
};
