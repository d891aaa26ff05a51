#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace HttpLine {

// A line of a request head or of a multipart part's headers without the bytes 0 to 13, which
// both drop wherever they stand.
QByteArray withoutControlBytes(QByteArrayView bytes);

} // namespace HttpLine
