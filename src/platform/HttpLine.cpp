#include "HttpLine.h"

namespace HttpLine {

QByteArray withoutControlBytes(QByteArrayView bytes)
{
    QByteArray kept;
    kept.reserve(bytes.size());
    appendWithoutControlBytes(kept, bytes);
    return kept;
}

void appendWithoutControlBytes(QByteArray& line, QByteArrayView bytes)
{
    for (const char byte : bytes) {
        if (static_cast<unsigned char>(byte) > 13)
            line.append(byte);
    }
}

QString trimmedBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace HttpLine
