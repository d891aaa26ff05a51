#include "IndexServer.h"

#include <QDir>
#include <QFile>

#include <chrono>

namespace {

constexpr std::chrono::milliseconds START_TIMEOUT = std::chrono::seconds(10);
constexpr std::chrono::milliseconds STOP_TIMEOUT = std::chrono::seconds(5);

} // namespace

IndexServer::IndexServer()
{
    m_process.setProgram(QStringLiteral(NOCTIPLEX_PYTHON));
    m_process.setArguments({QStringLiteral(NOCTIPLEX_INDEX_SERVER), m_root.path()});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForReadyRead(static_cast<int>(START_TIMEOUT.count())))
        return;
    m_port = m_process.readLine().trimmed().toInt();
}

IndexServer::~IndexServer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(static_cast<int>(STOP_TIMEOUT.count()));
}

QByteArray IndexServer::addFile(const QString& series, const QString& name, qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 7 + name.size()) % 251);
    QDir(m_root.path()).mkpath(series);
    QFile file(m_root.filePath(series + QLatin1Char('/') + name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size)
        return {};
    return content;
}

QString IndexServer::base(const QString& mode, const QString& series) const
{
    return QStringLiteral("http://127.0.0.1:%1/%2/%3/").arg(m_port).arg(mode, series);
}
