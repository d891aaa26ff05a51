/*
 * Runs the test index server as a child process and fills the folder it serves. The constructor
 * first makes a self-signed certificate with openssl, then starts the server and reads its HTTP
 * port, then its HTTPS port, from its stdout. Either port stays 0 if a step fails, which
 * isRunning() reports. Files are written straight into the served temporary folder, so they can be
 * added while the server runs. Their content is a byte pattern, or a FITS file sized in 2880-byte
 * blocks.
 */
#include "IndexServer.h"

#include <QDir>
#include <QFile>

#include <chrono>

namespace {

constexpr std::chrono::milliseconds START_TIMEOUT = std::chrono::seconds(60);
constexpr std::chrono::milliseconds STOP_TIMEOUT = std::chrono::seconds(5);
constexpr qint64 FITS_BLOCK = 2880;

// Byte i is (7·i + seed) mod 251. For seed 3 the bytes begin 3, 10, 17. Files whose names have the
// same length get the same pattern.
QByteArray patternBytes(qint64 size, qsizetype seed)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 7 + seed) % 251);
    return content;
}

// One header of 80-column cards, END last, blank-padded to whole blocks.
QByteArray fitsHeader(const QList<QByteArray>& cards)
{
    QByteArray header;
    for (const QByteArray& card : cards)
        header += card.leftJustified(80, ' ', true);
    header += QByteArray("END").leftJustified(80, ' ');
    // Rounds the size up to a whole block: five cards make 400 bytes, padded to 2880.
    return header.leftJustified((header.size() + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK, ' ');
}

QByteArray value(const char* keyword, const QByteArray& text)
{
    // Keyword padded to 8, then "= ", then the value right-aligned in 20 columns, so the value
    // ends at column 30.
    return QByteArray(keyword).leftJustified(8, ' ') + "= " + text.rightJustified(20, ' ');
}

} // namespace

IndexServer::IndexServer()
{
    // Without a certificate the server is not started, and both ports stay 0.
    if (!makeCertificate())
        return;
    m_process.setProgram(QStringLiteral(NOCTIPLEX_PYTHON));
    m_process.setArguments({QStringLiteral(NOCTIPLEX_INDEX_SERVER), m_root.path(), certificatePath(),
                            m_keys.filePath(QStringLiteral("key.pem"))});
    // The server's stderr goes to the test's stderr; stdout is kept for the port lines.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    // Reads two lines in order, the HTTP port first. A wait that times out returns at once,
    // leaving that port and any later one at 0.
    for (int* port : {&m_port, &m_httpsPort}) {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(static_cast<int>(START_TIMEOUT.count())))
                return;
        *port = m_process.readLine().trimmed().toInt();
    }
}

IndexServer::~IndexServer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Only a running server is killed, and the wait is capped at five seconds.
    m_process.kill();
    m_process.waitForFinished(static_cast<int>(STOP_TIMEOUT.count()));
}

bool IndexServer::makeCertificate()
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                   "1", "-subj", "/CN=Noctiplex test index server", "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", m_keys.filePath(QStringLiteral("key.pem")), "-out", certificatePath()});
    // Closing stdin lets openssl end rather than wait for input.
    openssl.closeWriteChannel();
    // Succeeds only when openssl exits normally with code 0 within the timeout.
    return openssl.waitForFinished(static_cast<int>(START_TIMEOUT.count()))
           && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

bool IndexServer::putFile(const QString& series, const QString& name, const QByteArray& content)
{
    QDir(m_root.path()).mkpath(series);
    QFile file(m_root.filePath(series + QLatin1Char('/') + name));
    // True only when the whole content was written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray IndexServer::addFile(const QString& series, const QString& name, qint64 size)
{
    const QByteArray content = patternBytes(size, name.size());
    // An empty result means the write failed, or that size was 0.
    return putFile(series, name, content) ? content : QByteArray();
}

QByteArray IndexServer::addFitsFile(const QString& series, const QString& name, qint64 size)
{
    const QByteArray content = fitsContent(size, name.size());
    return putFile(series, name, content) ? content : QByteArray();
}

QByteArray IndexServer::fitsContent(qint64 size, qsizetype seed)
{
    QByteArray content = fitsHeader({value("SIMPLE", "T"), value("BITPIX", "8"), value("NAXIS", "0"),
                                     value("EXTEND", "T")});
    // The data size fills the file to `size` after the first header and one block for the second.
    // For size 10000: (10000 − 2880 − 2880 + 2879) / 2880 = 2 blocks, 11520 bytes in all. Any
    // small size gives at least one block.
    const qint64 dataBlocks = std::max<qint64>(1, (size - content.size() - FITS_BLOCK + FITS_BLOCK - 1) / FITS_BLOCK);
    content += fitsHeader({value("XTENSION", "'IMAGE   '"), value("BITPIX", "8"), value("NAXIS", "1"),
                           value("NAXIS1", QByteArray::number(dataBlocks * FITS_BLOCK)), value("PCOUNT", "0"),
                           value("GCOUNT", "1")});
    content += patternBytes(dataBlocks * FITS_BLOCK, seed);
    return content;
}

QString IndexServer::base(const QString& mode, const QString& series) const
{
    // Always uses the HTTP port, never the HTTPS one.
    return QStringLiteral("http://127.0.0.1:%1/%2/%3/").arg(m_port).arg(mode, series);
}

QString IndexServer::certificatePath() const
{
    return m_keys.filePath(QStringLiteral("certificate.pem"));
}

int IndexServer::connectionCount() const
{
    QFile file(m_root.filePath(QStringLiteral(".connections")));
    // Reads the count the server keeps in .connections; an unreadable file gives 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}
