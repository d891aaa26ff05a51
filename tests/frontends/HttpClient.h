#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <chrono>

// Clients for the HTTP tests: raw bytes over a socket for what a well-behaved client never
// sends, and curl for everything else.
namespace HttpClient {

// A socket connected to 127.0.0.1:`port`, or -1.
int connectLoopback(quint16 port);

// Sends all of `bytes` on the blocking socket `fd`; false when the connection broke first.
bool sendAll(int fd, QByteArrayView bytes);

// Reads from the connected socket `fd` until the server closes or nothing comes for `timeout`,
// then closes it. The default is a ceiling that only a broken server reaches, also on a busy
// machine.
QByteArray readToClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Sends `request` to 127.0.0.1:`port` and reads as readToClose does.
QByteArray exchange(quint16 port, const QByteArray& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct CurlResult {
    int exitCode = -1;
    QByteArray output;
};
// Runs curl with `arguments` (and -s); its standard output.
CurlResult curl(const QStringList& arguments);

QString url(quint16 port, const QString& path);

// The body of a raw answer (after the empty line).
QByteArray bodyOf(const QByteArray& answer);

} // namespace HttpClient
