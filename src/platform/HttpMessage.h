#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

// A request head as a handler sees it. Header names are lower-case; every text is read as
// ISO 8859-1, one character per byte. The body reaches a handler only through an HttpBodyReader.
struct HttpRequest {
    QString method;
    // The target without its query.
    QString path;
    std::map<QString, QString> headers;
    // The length the head announces for the body.
    qsizetype bodyLength = 0;

    // The header's value, or an empty text.
    QString header(const QString& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? QString() : found->second;
    }
};

// A handler's answer, always sent with status 200.
struct HttpResponse {
    QByteArray contentType;
    QByteArray body;
};

// Takes a request body as it arrives, in pieces of any size, and answers once it is complete.
// Runs on the server's event loop, so no call may wait for anything: work that takes time (the
// disk) is done elsewhere, and the reader says when the server must wait for it.
class HttpBodyReader {
public:
    virtual ~HttpBodyReader() = default;
    virtual void read(QByteArrayView bytes) = 0;
    // The whole body has arrived: the answer, or none yet while work elsewhere is still to end;
    // the server then asks again once the reader has called its resume function.
    virtual std::optional<HttpResponse> finish() = 0;
    // True while the reader takes no more bytes; the server then reads no more of the body until
    // the reader has called its resume function.
    virtual bool full() const { return false; }
    // Given once, before the first read. The reader calls it, from any thread, when it may have
    // room again or an answer; a call when nothing has changed does no harm.
    virtual void setResume(std::function<void()> resume) { (void)resume; }
};

// What an upload handler makes of a request head: an answer sent at once, without reading the
// body (the connection is then closed), or the reader of the body.
using HttpHeadAnswer = std::variant<HttpResponse, std::unique_ptr<HttpBodyReader>>;
using HttpUploadHandler = std::function<HttpHeadAnswer(const HttpRequest&)>;

// A handler that needs only the head. It is called once the head is routed; the server then
// reads and drops the body (a small one only) and sends the answer after it.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
