#include "RequestParser.h"

#include "HttpLimits.h"
#include "HttpLine.h"

#include <QStringList>

namespace {

// One line of the head: bytes 0 to 13 dropped, each other byte one ISO 8859-1 character.
QString headLine(QByteArrayView bytes)
{
    return QString::fromLatin1(HttpLine::withoutControlBytes(bytes));
}

enum class LengthKind { Absent, Valid, Negative };

// A body is read only when "content-length" holds a decimal number.
LengthKind parseContentLength(const QString& text, qsizetype* length)
{
    if (text.isEmpty())
        return LengthKind::Absent;
    const bool negative = text.startsWith(QLatin1Char('-'));
    const QString digits = negative ? text.mid(1) : text;
    if (digits.isEmpty())
        return LengthKind::Absent;
    qsizetype value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return LengthKind::Absent;
        // Saturate: any value past the body limit is refused the same way.
        if (value <= HttpLimits::BODY_MAX)
            value = value * 10 + (c.unicode() - '0');
    }
    if (negative)
        return value == 0 ? LengthKind::Valid : LengthKind::Negative;
    *length = value;
    return LengthKind::Valid;
}

} // namespace

namespace RequestParser {

Result parse(QByteArrayView data)
{
    Result result;
    const QByteArrayView window = data.first(std::min(data.size(), HttpLimits::HEADER_SECTION_MAX));

    qsizetype lineStart = 0;
    bool requestLineSeen = false;
    for (;;) {
        const qsizetype lineEnd = window.indexOf('\n', lineStart);
        if (lineEnd < 0) {
            result.status = data.size() >= HttpLimits::HEADER_SECTION_MAX ? Status::HeadTooLarge : Status::Incomplete;
            return result;
        }
        const QString line = headLine(window.sliced(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 1;

        if (!requestLineSeen) {
            const QStringList pieces = line.split(QLatin1Char(' '));
            if (pieces.size() < 3) {
                result.status = Status::BadRequest;
                return result;
            }
            result.request.method = pieces.at(0);
            const QString& target = pieces.at(1);
            result.request.path = target.left(target.indexOf(QLatin1Char('?')));
            requestLineSeen = true;
            continue;
        }
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        // Of several lines with one name the last counts.
        result.request.headers[line.left(colon).toLower()] = HttpLine::trimmedBlanks(line.mid(colon + 1));
    }
    result.headSize = lineStart;

    switch (parseContentLength(result.request.header(QStringLiteral("content-length")), &result.contentLength)) {
    case LengthKind::Negative:
        result.status = Status::BadRequest;
        return result;
    case LengthKind::Absent:
        result.contentLength = 0;
        break;
    case LengthKind::Valid:
        break;
    }
    result.status = result.contentLength > HttpLimits::BODY_MAX ? Status::BodyTooLarge : Status::Ok;
    return result;
}

} // namespace RequestParser
