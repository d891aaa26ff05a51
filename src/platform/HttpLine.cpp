#include "HttpLine.h"

namespace HttpLine {

QByteArray withoutControlBytes(QByteArrayView bytes)
{
    QByteArray kept;
    kept.reserve(bytes.size());
    for (const char byte : bytes) {
        if (static_cast<unsigned char>(byte) > 13)
            kept.append(byte);
    }
    return kept;
}

} // namespace HttpLine
