#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace HttpLine {

// A line of a request head or of a multipart part's headers without the bytes 0 to 13, which
// both drop wherever they stand.
QByteArray withoutControlBytes(QByteArrayView bytes);
// Makes room for `size` bytes, growing by an eighth rather than doubling, so that what a slow
// client has sent so far costs about its own size.
void reserveCompact(QByteArray& bytes, qsizetype size);
// Appends `bytes` to `line` without the bytes 0 to 13.
void appendWithoutControlBytes(QByteArray& line, QByteArrayView bytes);

// The text without blanks (U+0020 only) at its start and end.
QString trimmedBlanks(const QString& text);

} // namespace HttpLine
