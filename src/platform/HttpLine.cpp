/*
 * Helpers for lines of a request head: they drop the control bytes 0 to 13 while copying, grow
 * buffers by an eighth at a time, and trim spaces from a text's ends.
 */
#include "HttpLine.h"

namespace HttpLine {

QByteArray withoutControlBytes(QByteArrayView bytes)
{
    QByteArray kept;
    kept.reserve(bytes.size());
    appendWithoutControlBytes(kept, bytes);
    return kept;
}

void reserveCompact(QByteArray& bytes, qsizetype size)
{
    // Only grows. Asking for 800 bytes with less room reserves 900, and a buffer that is already
    // big enough is left alone.
    if (bytes.capacity() < size)
        bytes.reserve(size + size / 8);
}

void appendWithoutControlBytes(QByteArray& line, QByteArrayView bytes)
{
    reserveCompact(line, line.size() + bytes.size());
    for (const char byte : bytes) {
        // The unsigned cast keeps bytes 128 to 255, which would be negative as char. Tab, LF and
        // CR fall below the cut.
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
