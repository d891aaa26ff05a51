#pragma once

#include "HttpMessage.h"

#include <QByteArray>
#include <QByteArrayView>

// Reads the head of one request (request line and header lines) as its bytes arrive, in pieces
// of any size. Each byte is looked at once: a line is read when its line feed arrives. Until the
// head is complete its header lines are kept as the bytes they came in, so a head that is still
// arriving costs about its own size; the header map is made once, at the empty line.
class RequestParser {
public:
    enum class Status {
        Ok,           // head complete; the body is the `contentLength` bytes after it
        Incomplete,   // feed more
        BadRequest,   // close without an answer
        HeadTooLarge, // answer 431, then close
        BodyTooLarge, // answer 413, then close
    };

    struct Result {
        Status status = Status::Incomplete;
        // Method, path and headers.
        HttpRequest request;
        // Bytes of the head, the empty line's line feed included.
        qsizetype headSize = 0;
        qsizetype contentLength = 0;
    };

    // Takes the bytes that follow those fed before and returns how many of them belong to the
    // head: all of them while the status stays Incomplete, none once it is not.
    qsizetype feed(QByteArrayView bytes);
    Status status() const { return m_result.status; }
    // The result so far; the parser then starts again on the next head.
    Result take();

    // A head that is all in `data`.
    static Result parse(QByteArrayView data);

private:
    void readLine();
    void endHead();
    void readHeaders();

    Result m_result;
    // The unfinished line, without the bytes 0 to 13.
    QByteArray m_line;
    // The header lines so far, each ended by a line feed.
    QByteArray m_headerLines;
    bool m_requestLineSeen = false;
    int m_headerLineCount = 0;
};
