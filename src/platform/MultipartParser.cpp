/*
 * Parses a multipart body incrementally. feed() appends each chunk to m_pending and runs
 * process(), a state machine. The first line must be the delimiter. Header lines follow until an
 * empty one, then body bytes pass to the Receiver until the next delimiter. The rest of that
 * delimiter line is dropped, and headers begin again. finish() runs the same machine once more
 * with atEnd, so the unfinished tail counts as a last line. split() drives it with a
 * PartCollector.
 */
#include "MultipartParser.h"

#include "HttpLimits.h"
#include "HttpLine.h"

#include <QStringDecoder>
#include <QStringList>

#include <cstring>

namespace {

// The first occurrence of `needle` in `haystack`, or -1. glibc's memmem is linear in the worst
// case (two-way), so a repetitive body costs no more per byte than any other.
qsizetype find(QByteArrayView haystack, QByteArrayView needle)
{
    // An empty buffer's data may be null, which memmem must not get.
    if (haystack.size() < needle.size())
        return -1;
    // memmem's result is a pointer into the haystack; its distance from the start is the offset.
    const void* found = ::memmem(haystack.data(), static_cast<size_t>(haystack.size()), needle.data(),
                                 static_cast<size_t>(needle.size()));
    return found ? static_cast<const char*>(found) - haystack.data() : -1;
}

// The line as UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<QString> utf8Line(QByteArrayView bytes)
{
    // Stateless decodes each line on its own, carrying nothing between lines. ConvertInitialBom
    // keeps a leading byte order mark as U+FEFF rather than dropping it, so such a line never
    // equals the delimiter.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(HttpLine::withoutControlBytes(bytes));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Keeps each part's whole body in memory. A part begun but never ended stays in m_current and
// never reaches `parts`.
class PartCollector : public MultipartParser::Receiver {
public:
    void partBegins(const std::map<QString, QString>& headers) override { m_current = {.headers = headers, .body = {}}; }
    void partBody(QByteArrayView bytes) override { m_current.body.append(bytes); }
    void partEnds() override { parts.push_back(std::exchange(m_current, MultipartPart())); }

    std::vector<MultipartPart> parts;

private:
    MultipartPart m_current;
};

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
        // Split on every "=", so a value holding one, as in "boundary=a=b", gives three pieces and
        // is skipped; a later match overrides an earlier one.
        if (nameAndValue.size() == 2 && nameAndValue.first() == QLatin1String("boundary"))
            found = nameAndValue.last();
    }
    if (!found || found->isEmpty() || found->size() > HttpLimits::BOUNDARY_MAX)
        return std::nullopt;
    return found->toUtf8();
}

// With boundary "xyz" the delimiter is "--xyz".
MultipartParser::MultipartParser(const QByteArray& boundary, Receiver& receiver)
    : m_receiver(receiver), m_delimiter("--" + boundary)
{
}

std::vector<MultipartPart> MultipartParser::split(const QString& contentType, QByteArrayView body)
{
    const std::optional<QByteArray> found = boundary(contentType);
    if (!found)
        return {};
    PartCollector collector;
    MultipartParser parser(*found, collector);
    parser.feed(body);
    // Zero covers both a body with no ended part and a refused one.
    if (parser.finish() == 0)
        return {};
    return std::move(collector.parts);
}

void MultipartParser::feed(QByteArrayView chunk)
{
    if (m_state == State::Done)
        return;
    m_pending.append(chunk);
    process(false);
}

int MultipartParser::finish()
{
    process(true);
    m_state = State::Done;
    m_pending.clear();
    return m_refused ? 0 : m_parts;
}

void MultipartParser::refuse()
{
    m_refused = true;
    m_state = State::Done;
    m_pending.clear();
}

// Searching from m_scanned means a long line that arrives over many chunks is scanned only once.
// The line returned excludes its line feed.
std::optional<QByteArray> MultipartParser::takeLine(bool atEnd)
{
    const qsizetype end = m_pending.indexOf('\n', m_scanned);
    if (end < 0) {
        m_scanned = m_pending.size();
        // The end of the body also ends a line.
        if (!atEnd || m_pending.isEmpty())
            return std::nullopt;
        m_scanned = 0;
        return std::exchange(m_pending, QByteArray());
    }
    QByteArray line = m_pending.first(end);
    m_pending.remove(0, end + 1);
    m_scanned = 0;
    return line;
}

// Split on every ":", so a line whose value holds a colon gives more than two pieces and is
// dropped. A repeated name overwrites the earlier value.
void MultipartParser::addHeader(const QString& line)
{
    const QStringList pieces = line.split(QLatin1Char(':'));
    if (pieces.size() == 2)
        m_headers[pieces.first().toLower()] = HttpLine::trimmedBlanks(pieces.last());
}

void MultipartParser::readBody(bool atEnd)
{
    const qsizetype found = find(m_pending, m_delimiter);
    if (found < 0) {
        if (atEnd) {
            // No delimiter after this part: it is dropped and the list ends.
            m_state = State::Done;
            return;
        }
        // Keep back what may begin a delimiter cut by the chunk's end, and the line feed and
        // carriage return that would then come off the body.
        const qsizetype safe = m_pending.size() - (m_delimiter.size() - 1) - 2;
        if (safe > 0) {
            m_receiver.partBody(QByteArrayView(m_pending).first(safe));
            m_pending.remove(0, safe);
        }
        return;
    }
    QByteArrayView body = QByteArrayView(m_pending).first(found);
    // Only one line end before the delimiter belongs to it, "\r\n" or a bare "\n"; any earlier one
    // stays in the body.
    if (body.endsWith('\n')) {
        body.chop(1);
        if (body.endsWith('\r'))
            body.chop(1);
    }
    if (!body.isEmpty())
        m_receiver.partBody(body);
    // What remains is the rest of the delimiter line, such as "--\r\n" after the closing
    // delimiter, which RestOfDelimiterLine discards.
    m_pending.remove(0, found + m_delimiter.size());
    ++m_parts;
    m_receiver.partEnds();
    m_state = State::RestOfDelimiterLine;
}

// Any delimiter after headers over the limit refuses the whole body. At the end without one, the
// part is dropped and the parts before it still count.
void MultipartParser::skipOversizedHeaders(bool atEnd)
{
    m_headers.clear();
    if (find(m_pending, m_delimiter) >= 0) {
        refuse();
        return;
    }
    if (atEnd) {
        m_state = State::Done;
        return;
    }
    // Keep back what may begin a delimiter cut by the chunk's end.
    const qsizetype keep = m_delimiter.size() - 1;
    // Everything but the last delimiter length minus one byte is discarded, so memory stays
    // bounded while skipping.
    if (m_pending.size() > keep)
        m_pending.remove(0, m_pending.size() - keep);
    m_scanned = 0;
}

// Loops through states until one needs more bytes (return) or the parse reaches Done.
void MultipartParser::process(bool atEnd)
{
    for (;;) {
        switch (m_state) {
        case State::Done:
            return;

        case State::FirstLine: {
            const std::optional<QByteArray> line = takeLine(atEnd);
            if (!line) {
                // No line feed yet: at the end, or once the unfinished line plus its coming line
                // feed passes the limit, the body is refused.
                if (atEnd || m_pending.size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX)
                    refuse();
                return;
            }
            const std::optional<QString> text =
                line->size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX ? std::nullopt : utf8Line(*line);
            if (!text || text->toUtf8() != m_delimiter) {
                refuse();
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
                    // At the end, the headers gathered so far begin a part. readBody then finds no
                    // delimiter and drops it, so it never counts.
                    m_receiver.partBegins(std::exchange(m_headers, {}));
                    m_state = State::PartBody;
                    break;
                }
                // The pending bytes are all one unfinished line here.
                if (m_headerBytes + m_pending.size() + 1 > HttpLimits::PART_HEADER_SECTION_MAX) {
                    m_state = State::OversizedHeaders;
                    break;
                }
                return;
            }
            // The +1 counts the line feed that takeLine removed.
            m_headerBytes += line->size() + 1;
            if (m_headerBytes > HttpLimits::PART_HEADER_SECTION_MAX) {
                m_state = State::OversizedHeaders;
                break;
            }
            const std::optional<QString> text = utf8Line(*line);
            // An empty line ends the headers, and so does a line that is not valid UTF-8.
            if (!text || text->isEmpty()) {
                m_receiver.partBegins(std::exchange(m_headers, {}));
                m_state = State::PartBody;
            } else {
                addHeader(*text);
            }
            break;
        }

        case State::PartBody:
            readBody(atEnd);
            // readBody stays in PartBody only when it needs more bytes.
            if (m_state == State::PartBody)
                return;
            break;

        case State::OversizedHeaders:
            skipOversizedHeaders(atEnd);
            if (m_state == State::OversizedHeaders)
                return;
            break;

        case State::RestOfDelimiterLine: {
            // When no line feed has come yet, the pending bytes are cleared and the search goes on
            // in the next chunk, still in this state.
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
