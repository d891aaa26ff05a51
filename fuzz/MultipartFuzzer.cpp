// The multipart splitter: the first input byte gives the chunk size, the first line the content
// type, the rest is the body. Fed whole and in chunks, it must give the same parts, and the same
// as a plain reading of the splitting rules on the whole body (MultipartByTheRules below).
#include "HttpLimits.h"
#include "MultipartParser.h"

#include <QStringList>
#include <QUtf8StringView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The rules written out step by step on the whole body, with no streaming and no limits.
namespace MultipartByTheRules {

QString withoutBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.sliced(begin, end - begin);
}

// The line from `at` to the next line feed (or the body's end), bytes 0 to 13 dropped; `at`
// moves past the line feed. Nothing when the line is not UTF-8.
std::optional<QString> nextLine(const QByteArray& body, qsizetype& at)
{
    qsizetype end = body.indexOf('\n', at);
    if (end < 0)
        end = body.size();
    QByteArray line;
    for (qsizetype i = at; i < end; ++i) {
        if (static_cast<unsigned char>(body[i]) > 13)
            line += body[i];
    }
    at = std::min(end + 1, body.size());
    if (!QUtf8StringView(line).isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(line);
}

std::vector<MultipartPart> split(const QString& contentType, const QByteArray& body)
{
    if (contentType.isNull())
        return {};
    const QStringList pieces = contentType.split(u';');
    if (withoutBlanks(pieces[0]) != u"multipart/form-data")
        return {};
    QString boundary;
    for (const QString& piece : pieces) {
        const QStringList nameValue = withoutBlanks(piece).split(u'=');
        if (nameValue.size() == 2 && nameValue[0] == u"boundary")
            boundary = nameValue[1];
    }
    // RFC 2046 allows 70 characters at most.
    if (boundary.isEmpty() || boundary.size() > HttpLimits::BOUNDARY_MAX)
        return {};
    const QString delimiter = QStringLiteral("--") + boundary;
    const QByteArray delimiterBytes = delimiter.toUtf8();
    qsizetype at = 0;
    if (nextLine(body, at) != delimiter)
        return {};
    std::vector<MultipartPart> parts;
    for (;;) {
        MultipartPart part;
        while (at < body.size()) {
            const std::optional<QString> line = nextLine(body, at);
            if (!line || line->isEmpty())
                break;
            const QStringList nameValue = line->split(u':');
            if (nameValue.size() == 2)
                part.headers[nameValue[0].toLower()] = withoutBlanks(nameValue[1]);
        }
        const qsizetype found = body.indexOf(delimiterBytes, at);
        if (found < 0)
            return parts;
        part.body = body.sliced(at, found - at);
        if (part.body.endsWith('\n')) {
            part.body.chop(1);
            if (part.body.endsWith('\r'))
                part.body.chop(1);
        }
        parts.push_back(part);
        const qsizetype lineEnd = body.indexOf('\n', found + delimiterBytes.size());
        at = lineEnd < 0 ? body.size() : lineEnd + 1;
    }
}

} // namespace MultipartByTheRules

class Collector : public MultipartParser::Receiver {
public:
    void partBegins(const std::map<QString, QString>& headers) override
    {
        check(!m_open);
        m_open = true;
        m_current = {.headers = headers, .body = {}};
    }
    void partBody(QByteArrayView bytes) override
    {
        check(m_open);
        m_current.body.append(bytes);
    }
    void partEnds() override
    {
        check(m_open);
        m_open = false;
        parts.push_back(std::exchange(m_current, MultipartPart()));
    }

    std::vector<MultipartPart> parts;

private:
    bool m_open = false;
    MultipartPart m_current;
};

bool sameParts(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].body != b[i].body || a[i].headers != b[i].headers)
            return false;
    }
    return true;
}

} // namespace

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
    // The splitter's only departure from the rules is its cap on a part's headers.
    if (body.size() < HttpLimits::PART_HEADER_SECTION_MAX)
        check(sameParts(whole, MultipartByTheRules::split(contentType, body)));

    const std::optional<QByteArray> boundary = MultipartParser::boundary(contentType);
    if (!boundary) {
        check(whole.empty());
        return 0;
    }
    Collector collector;
    MultipartParser parser(*boundary, collector);
    for (qsizetype at = 0; at < body.size(); at += chunk)
        parser.feed(QByteArrayView(body).sliced(at, std::min(chunk, body.size() - at)));
    const int count = parser.finish();
    check(count == static_cast<int>(collector.parts.size()) || count == 0);
    check(sameParts(count == 0 ? std::vector<MultipartPart>() : collector.parts, whole));
    return 0;
}
