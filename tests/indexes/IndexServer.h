#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The test index server (index_server.py) on 127.0.0.1, serving the files of its own
// temporary folder over HTTP and, with a self-signed certificate made for it, HTTPS. Started by
// the constructor, stopped by its pid in the destructor.
class IndexServer {
public:
    IndexServer();
    ~IndexServer();
    IndexServer(const IndexServer&) = delete;
    IndexServer& operator=(const IndexServer&) = delete;

    bool isRunning() const { return m_port != 0 && m_httpsPort != 0; }
    // Puts a file of `size` bytes of a fixed pattern at series/name; gives its content.
    QByteArray addFile(const QString& series, const QString& name, qint64 size);
    // Puts a whole FITS file at series/name: an empty primary HDU and an image extension whose
    // data fill it to `size` rounded up to whole 2880-byte blocks. Gives its content.
    QByteArray addFitsFile(const QString& series, const QString& name, qint64 size);
    // The content addFitsFile() stores, its data a pattern that depends on `seed`.
    static QByteArray fitsContent(qint64 size, qsizetype seed);
    // The base URL of one series in one sending mode, ending in "/" (modes: index_server.py).
    QString base(const QString& mode, const QString& series) const;
    // The PEM file of the HTTPS server's self-signed certificate.
    QString certificatePath() const;
    // Connections accepted so far, over both protocols.
    int connectionCount() const;

private:
    bool makeCertificate();
    bool putFile(const QString& series, const QString& name, const QByteArray& content);

    QTemporaryDir m_root;
    QTemporaryDir m_keys;
    QProcess m_process;
    int m_port = 0;
    int m_httpsPort = 0;
};
