#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The test index server (index_server.py) on 127.0.0.1, serving the files of its own
// temporary folder. Started by the constructor, stopped by its pid in the destructor.
class IndexServer {
public:
    IndexServer();
    ~IndexServer();
    IndexServer(const IndexServer&) = delete;
    IndexServer& operator=(const IndexServer&) = delete;

    bool isRunning() const { return m_port != 0; }
    // Puts a file of `size` bytes of a fixed pattern at series/name; gives its content.
    QByteArray addFile(const QString& series, const QString& name, qint64 size);
    // The base URL of one series in one sending mode, ending in "/" (modes: index_server.py).
    QString base(const QString& mode, const QString& series) const;

private:
    QTemporaryDir m_root;
    QProcess m_process;
    int m_port = 0;
};
