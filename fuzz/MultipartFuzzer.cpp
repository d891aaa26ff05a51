// The multipart splitter: the first input byte gives the chunk size, the first line the
// content type, the rest is the body. Fed whole and in chunks, it must give the same parts.
#include "MultipartParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype chunk = data[0] % 64 + 1;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype lineEnd = input.indexOf('\n');
    const QString contentType = QString::fromLatin1(lineEnd < 0 ? input : input.first(lineEnd));
    const QByteArray body = lineEnd < 0 ? QByteArray() : input.sliced(lineEnd + 1);

    const std::vector<MultipartPart> whole = MultipartParser::split(contentType, body);
    const std::optional<QByteArray> boundary = MultipartParser::boundary(contentType);
    if (!boundary)
        return whole.empty() ? 0 : (std::abort(), 0);
    MultipartParser parser(*boundary);
    for (qsizetype at = 0; at < body.size(); at += chunk)
        parser.feed(QByteArrayView(body).sliced(at, std::min(chunk, body.size() - at)));
    const std::vector<MultipartPart> chunked = parser.finish();
    if (chunked.size() != whole.size())
        std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
        if (chunked[i].body != whole[i].body || chunked[i].headers != whole[i].headers)
            std::abort();
    }
    return 0;
}
