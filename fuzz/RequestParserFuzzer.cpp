// The request head parser and the route matching on arbitrary bytes.
#include "HttpRouter.h"
#include "RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const RequestParser::Result result = RequestParser::parse(bytes);
    if (result.status == RequestParser::Status::Ok) {
        if (result.headSize <= 0 || result.headSize > bytes.size() || result.contentLength < 0)
            std::abort();
        HttpRouter::pathPieces(result.request.path);
    }
    return 0;
}
