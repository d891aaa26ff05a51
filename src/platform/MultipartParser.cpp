#include "MultipartParser.h"

#include "HttpLimits.h"
#include "HttpLine.h"

#include <QStringDecoder>
#include <QStringList>

namespace {

// The line as UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<QString> utf8Line(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(HttpLine::withoutControlBytes(bytes));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QByteArray> MultipartParser::boundary(const QString& contentType)
{
    if (contentType.isNull())
        return std::nullopt;
    const QStringList pieces = contentType.split(QLatin1Char(';'));
    if (HttpLine::trimmedBlanks(pieces.first()) != QLatin1String("multipart/form-data"))
        return std::nullopt;
    std::optional<QString> found;
    for (const QString& piece : pieces) {
        const QStringList nameAndValue = HttpLine::trimmedBlanks(piece).split(QLatin1Char('='));
        if (nameAndValue.size() == 2 && nameAndValue.first() == QLatin1String("boundary"))
            found = nameAndValue.last();
    }
    if (!found || found->isEmpty())
        return std::nullopt;
    return found->toUtf8();
}

MultipartParser::MultipartParser(const QByteArray& boundary) : m_delimiter("--" + boundary) {}

std::vector<MultipartPart> MultipartParser::split(const QString& contentType, const QByteArray& body)
{
    const std::optional<QByteArray> found = boundary(contentType);
    if (!found)
        return {};
    MultipartParser parser(*found);
    parser.feed(body);
    return parser.finish();
}

void MultipartParser::feed(QByteArrayView chunk)
{
    if (m_state == State::Done)
        return;
    m_pending.append(chunk);
    process(false);
}

std::vector<MultipartPart> MultipartParser::finish()
{
    process(true);
    stop(true);
    return std::move(m_parts);
}

void MultipartParser::stop(bool keepParts)
{
    m_state = State::Done;
    m_pending.clear();
    m_current = {};
    if (!keepParts)
        m_parts.clear();
}

std::optional<QByteArray> MultipartParser::takeLine(bool atEnd)
{
    const qsizetype end = m_pending.indexOf('\n');
    if (end < 0) {
        // The end of the body also ends a line.
        if (!atEnd || m_pending.isEmpty())
            return std::nullopt;
        return std::exchange(m_pending, QByteArray());
    }
    QByteArray line = m_pending.first(end);
    m_pending.remove(0, end + 1);
    return line;
}

void MultipartParser::addHeader(const QString& line)
{
    const QStringList pieces = line.split(QLatin1Char(':'));
    if (pieces.size() == 2)
        m_current.headers[pieces.first().toLower()] = HttpLine::trimmedBlanks(pieces.last());
}

void MultipartParser::process(bool atEnd)
{
    for (;;) {
        switch (m_state) {
        case State::Done:
            return;

        case State::FirstLine: {
            const std::optional<QByteArray> line = takeLine(atEnd);
            if (!line) {
                if (atEnd || m_pending.size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX)
                    stop(false);
                return;
            }
            const std::optional<QString> text =
                line->size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX ? std::nullopt : utf8Line(*line);
            if (!text || text->toUtf8() != m_delimiter) {
                stop(false);
                return;
            }
            m_state = State::PartHeaders;
            m_headerBytes = 0;
            break;
        }

        case State::PartHeaders: {
            const std::optional<QByteArray> line = takeLine(atEnd);
            if (!line) {
                if (atEnd) {
                    m_state = State::PartBody;
                    break;
                }
                // The pending bytes are all one unfinished line here.
                if (m_headerBytes + m_pending.size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX)
                    stop(false);
                return;
            }
            m_headerBytes += line->size() + 1;
            if (m_headerBytes > HttpLimits::PART_HEADER_SECTION_MAX) {
                stop(false);
                return;
            }
            const std::optional<QString> text = utf8Line(*line);
            if (!text || text->isEmpty())
                m_state = State::PartBody;
            else
                addHeader(*text);
            break;
        }

        case State::PartBody: {
            const qsizetype found = m_pending.indexOf(m_delimiter);
            if (found < 0) {
                if (atEnd) {
                    // No delimiter after this part: it is dropped and the list ends.
                    stop(true);
                    return;
                }
                // Keep a tail that may hold the start of a delimiter cut by the chunk's end.
                const qsizetype safe = m_pending.size() - (m_delimiter.size() - 1);
                if (safe > 0) {
                    m_current.body.append(m_pending.first(safe));
                    m_pending.remove(0, safe);
                }
                return;
            }
            m_current.body.append(m_pending.first(found));
            m_pending.remove(0, found + m_delimiter.size());
            QByteArray& body = m_current.body;
            if (body.endsWith('\n')) {
                body.chop(1);
                if (body.endsWith('\r'))
                    body.chop(1);
            }
            m_parts.push_back(std::exchange(m_current, MultipartPart()));
            m_state = State::RestOfDelimiterLine;
            break;
        }

        case State::RestOfDelimiterLine: {
            const qsizetype end = m_pending.indexOf('\n');
            if (end < 0) {
                m_pending.clear();
                if (!atEnd)
                    return;
            } else {
                m_pending.remove(0, end + 1);
            }
            m_state = State::PartHeaders;
            m_headerBytes = 0;
            break;
        }
        }
    }
}
