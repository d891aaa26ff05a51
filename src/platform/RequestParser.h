#pragma once

#include "HttpMessage.h"

#include <QByteArrayView>

// Reads the head of one request (request line and header lines) from the start of a buffer.
// A pure function of the bytes: it keeps no state, so a caller that received more bytes
// simply parses again.
namespace RequestParser {

enum class Status {
    Ok,             // head complete; the body is the `contentLength` bytes after `headSize`
    Incomplete,     // read more
    BadRequest,     // close without an answer
    HeadTooLarge,   // answer 431, then close
    BodyTooLarge,   // answer 413, then close
};

struct Result {
    Status status = Status::Incomplete;
    // Method, path and headers; the body is left to the caller.
    HttpRequest request;
    // Bytes of the head, the empty line's line feed included.
    qsizetype headSize = 0;
    qsizetype contentLength = 0;
};

Result parse(QByteArrayView data);

} // namespace RequestParser
