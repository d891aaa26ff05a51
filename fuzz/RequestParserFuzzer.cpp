// The request head parser and the route matching on arbitrary bytes. The first input byte seeds
// the sizes of the pieces the rest is fed in; fed in those pieces, the head must come out as it
// does fed whole.
#include "HttpRouter.h"
#include "RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

RequestParser::Result parseInPieces(QByteArrayView bytes, uint8_t seed, qsizetype* used)
{
    RequestParser parser;
    uint32_t state = seed * 2654435761u + 1;
    qsizetype at = 0;
    *used = 0;
    while (at < bytes.size() && parser.status() == RequestParser::Status::Incomplete) {
        state = state * 1103515245u + 12345u;
        // Mostly short pieces, now and then a long one.
        const qsizetype size = (state >> 16) % 8 == 0 ? (state >> 8) % 4096 + 1 : (state >> 16) % 5 + 1;
        const QByteArrayView piece = bytes.sliced(at, std::min(size, bytes.size() - at));
        const qsizetype taken = parser.feed(piece);
        check(taken == piece.size() || parser.status() != RequestParser::Status::Incomplete);
        *used += taken;
        at += piece.size();
    }
    return parser.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const RequestParser::Result whole = RequestParser::parse(bytes);
    if (whole.status == RequestParser::Status::Ok) {
        check(whole.headSize > 0 && whole.headSize <= bytes.size() && whole.contentLength >= 0);
        HttpRouter::pathPieces(whole.request.path);
    }
    qsizetype used = 0;
    const RequestParser::Result pieces = parseInPieces(bytes, data[0], &used);
    check(pieces.status == whole.status);
    check(pieces.request.headers == whole.request.headers);
    if (whole.status == RequestParser::Status::Ok) {
        check(pieces.request.method == whole.request.method && pieces.request.path == whole.request.path);
        check(pieces.headSize == whole.headSize && pieces.headSize == used);
        check(pieces.contentLength == whole.contentLength);
    }
    return 0;
}
