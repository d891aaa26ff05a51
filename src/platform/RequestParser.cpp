/*
 * Parses an HTTP request head as bytes arrive. feed() cuts the input into lines with control bytes
 * dropped and hands each finished line to readLine(). The first line gives the method and path.
 * Later lines are buffered raw until the empty line, when endHead() builds the header map through
 * readHeaders() and judges content-length. take() hands out the result and resets the line state,
 * so one parser can read head after head.
 */
#include "RequestParser.h"

#include "HttpLimits.h"
#include "HttpLine.h"

namespace {

enum class LengthKind { Absent, Valid, Negative };

// A body is read only when "content-length" holds a decimal number.
LengthKind parseContentLength(const QString& text, qsizetype* length)
{
    if (text.isEmpty())
        return LengthKind::Absent;
    const bool negative = text.startsWith(QLatin1Char('-'));
    const QStringView digits = QStringView(text).sliced(negative ? 1 : 0);
    // A lone minus sign has no digits and counts as Absent, like any text with a non-digit in it.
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
    // "-0" is Valid but leaves *length unwritten, so contentLength keeps its default 0.
    if (negative)
        return value == 0 ? LengthKind::Valid : LengthKind::Negative;
    *length = value;
    return LengthKind::Valid;
}

} // namespace

qsizetype RequestParser::feed(QByteArrayView bytes)
{
    qsizetype used = 0;
    // The loop stops as soon as the status leaves Incomplete, so bytes after the head are not
    // counted in `used`, and the caller learns where the body starts.
    while (m_result.status == Status::Incomplete && used < bytes.size()) {
        // The head may not grow past its limit, so no line is looked for beyond it.
        const qsizetype room = HttpLimits::HEADER_SECTION_MAX - m_result.headSize;
        // Example: with a room of 2 bytes, a 10-byte piece gives a 2-byte window; with a room of 0
        // the window is empty, taken is 0, and the check below ends the loop with HeadTooLarge.
        const QByteArrayView window = bytes.sliced(used, std::min(bytes.size() - used, room));
        const qsizetype lineFeed = window.indexOf('\n');
        // The line feed is taken too, so headSize counts it; a piece with no line feed is taken
        // whole and waits in m_line.
        const qsizetype taken = lineFeed < 0 ? window.size() : lineFeed + 1;
        HttpLine::appendWithoutControlBytes(m_line, window.first(taken));
        used += taken;
        m_result.headSize += taken;
        if (lineFeed >= 0)
            readLine();
        else if (m_result.headSize >= HttpLimits::HEADER_SECTION_MAX)
            m_result.status = Status::HeadTooLarge;
    }
    return used;
}

void RequestParser::readLine()
{
    // Carriage return and line feed are never kept in m_line, so the blank line "\r\n" arrives
    // here empty and ends the head.
    if (m_requestLineSeen) {
        if (m_line.isEmpty()) {
            endHead();
            return;
        }
        // Counted before storing, so the line past the limit is refused and never buffered.
        if (++m_headerLineCount > HttpLimits::HEADER_LINES_MAX) {
            m_result.status = Status::HeadTooLarge;
            return;
        }
        HttpLine::reserveCompact(m_headerLines, m_headerLines.size() + m_line.size() + 1);
        m_headerLines.append(m_line).append('\n');
        m_line.clear();
        return;
    }
    const QString line = QString::fromLatin1(m_line);
    m_line.clear();
    m_requestLineSeen = true;
    // Method, target and protocol version: the line must split at its blanks into at least
    // three pieces.
    const qsizetype first = line.indexOf(QLatin1Char(' '));
    const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(' '), first + 1);
    // Fewer than two blanks is refused: "GET /x" fails, while "GET /a?b HTTP/1.1" gives method
    // "GET", target "/a?b" and path "/a". The protocol piece is never checked.
    if (second < 0) {
        m_result.status = Status::BadRequest;
        return;
    }
    m_result.request.method = line.first(first);
    const QStringView target = QStringView(line).sliced(first + 1, second - first - 1);
    const qsizetype query = target.indexOf(QLatin1Char('?'));
    m_result.request.path = (query < 0 ? target : target.first(query)).toString();
}

void RequestParser::readHeaders()
{
    const QByteArrayView lines(m_headerLines);
    for (qsizetype start = 0, end = 0; start < lines.size(); start = end + 1) {
        // Every stored line ends with a line feed, so indexOf always finds one here.
        end = lines.indexOf('\n', start);
        const QString line = QString::fromLatin1(lines.sliced(start, end - start));
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // A line without a colon is skipped silently.
        if (colon < 0)
            continue;
        // Of several lines with one name the last counts.
        m_result.request.headers[line.first(colon).toLower()] = HttpLine::trimmedBlanks(line.sliced(colon + 1));
    }
    m_headerLines.clear();
}

void RequestParser::endHead()
{
    readHeaders();
    // Header names were lowercased in readHeaders, so the lookup uses the lowercase name.
    switch (parseContentLength(m_result.request.header(QStringLiteral("content-length")), &m_result.contentLength)) {
    case LengthKind::Negative:
        m_result.status = Status::BadRequest;
        return;
    case LengthKind::Absent:
        m_result.contentLength = 0;
        break;
    case LengthKind::Valid:
        break;
    }
    // Saturated values land above BODY_MAX and so end here as BodyTooLarge.
    m_result.status = m_result.contentLength > HttpLimits::BODY_MAX ? Status::BodyTooLarge : Status::Ok;
}

RequestParser::Result RequestParser::take()
{
    m_line.clear();
    m_headerLines.clear();
    m_requestLineSeen = false;
    m_headerLineCount = 0;
    // The fresh Result starts again at Incomplete with a head size of 0.
    return std::exchange(m_result, Result());
}

RequestParser::Result RequestParser::parse(QByteArrayView data)
{
    // Bytes after the head are ignored; data without the empty line gives an Incomplete result.
    RequestParser parser;
    parser.feed(data);
    return parser.take();
}
