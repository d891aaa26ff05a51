/*
 * Checks that MultipartParser splits a multipart body into the same parts whether it gets the
 * whole body through split() or the body fed in chunks of any size through a streaming receiver.
 * splitAt takes the boundary from the content type, feeds the slices in order, calls finish() and
 * collects the parts through Collector's callbacks. A parameterised table covers where delimiters
 * fall, line ends, how the boundary is read from the content type, and header-size limits. A
 * second test cuts bodies at every pair of offsets, and a last test checks how part headers are
 * read.
 */
#include "MultipartParser.h"

#include <gtest/gtest.h>

namespace {

// The boundary XyZ makes each delimiter in the bodies "--XyZ" and the closing one "--XyZ--".
const QString FORM = QStringLiteral("multipart/form-data; boundary=XyZ");

// Wraps the body in a single form-data part with two header lines and a blank line before the
// body. The CRLF before the closing delimiter is removed by the parser and is not part of the
// expected body.
QByteArray onePart(const QByteArray& body)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.fits\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n"
           + body + "\r\n--XyZ--\r\n";
}

// Collects the parts the way an upload does, as they stream by.
class Collector : public MultipartParser::Receiver {
public:
    // Each partBegins starts a fresh part, so body bytes from a part that never ended are dropped.
    void partBegins(const std::map<QString, QString>& headers) override { m_current = {.headers = headers, .body = {}}; }
    void partBody(QByteArrayView bytes) override { m_current.body.append(bytes); }
    // Moves the finished part into the list and leaves m_current empty for the next part.
    void partEnds() override { m_ended.push_back(std::exchange(m_current, MultipartPart())); }

    // Hands back the ended parts only when finish() reported at least one, so a zero count always
    // gives an empty list.
    std::vector<MultipartPart> parts(int count) const { return count == 0 ? std::vector<MultipartPart>() : m_ended; }

private:
    MultipartPart m_current;
    std::vector<MultipartPart> m_ended;
};

// The body cut at `cuts` (ascending offsets) and fed piece by piece.
std::vector<MultipartPart> splitAt(const QString& contentType, const QByteArray& body, const std::vector<qsizetype>& cuts)
{
    // A content type without a usable boundary gives no parts, and no parser is built.
    const std::optional<QByteArray> boundary = MultipartParser::boundary(contentType);
    if (!boundary)
        return {};
    Collector collector;
    MultipartParser parser(*boundary, collector);
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        // Each piece runs from the previous cut to this one; for example, cuts {3, 7} on a 10-byte
        // body feed [0,3), [3,7) and then [7,10) below.
        parser.feed(QByteArrayView(body).sliced(from, cut - from));
        from = cut;
    }
    parser.feed(QByteArrayView(body).sliced(from));
    // finish() returns the number of parts the parser counts as complete, and the check below
    // requires the receiver to have seen that same number.
    const int count = parser.finish();
    EXPECT_EQ(collector.parts(count).size(), static_cast<size_t>(count));
    return collector.parts(count);
}

struct SplitCase {
    const char* name;
    QString contentType;
    QByteArray body;
    // Expected part bodies, in order; empty when the input must give no part at all.
    std::vector<QByteArray> bodies;
};

// Prints the case name, so gtest shows which case failed.
std::ostream& operator<<(std::ostream& out, const SplitCase& c)
{
    return out << c.name;
}

class MultipartSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Every case must give the same parts whole and fed in chunks of any size.
TEST_P(MultipartSplitTest, GivesTheParts)
{
    const SplitCase& c = GetParam();
    // Chunk 0 selects the whole-body split() path; the other sizes use the streaming path, and 64
    // is often larger than the whole body.
    for (const qsizetype chunk : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(64)}) {
        SCOPED_TRACE(chunk);
        std::vector<MultipartPart> parts;
        if (chunk == 0) {
            parts = MultipartParser::split(c.contentType, c.body);
        } else {
            std::vector<qsizetype> cuts;
            // For a 10-byte body and chunk 3 the cuts are 3, 6 and 9. A cut equal to the size is
            // never added, so the last piece is not empty unless the body is.
            for (qsizetype at = chunk; at < c.body.size(); at += chunk)
                cuts.push_back(at);
            parts = splitAt(c.contentType, c.body, cuts);
        }
        ASSERT_EQ(parts.size(), c.bodies.size());
        for (size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].body, c.bodies[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartSplitTest,
    ::testing::Values(
        SplitCase{"OnePart", FORM, onePart("FITS\r\ndata\n"), {"FITS\r\ndata\n"}},
        SplitCase{"EmptyPart", FORM, onePart(""), {""}},
        SplitCase{"BareLineFeeds", FORM, "--XyZ\nA: b\n\nabc\n--XyZ--\n", {"abc"}},
        SplitCase{"DelimiterInsideALine", FORM, "--XyZ\r\n\r\nab--XyZ--\r\n", {"ab"}},
        SplitCase{"OnlyLastLineFeedRemoved", FORM, "--XyZ\r\n\r\nab\r\n\r\n--XyZ--", {"ab\r\n"}},
        SplitCase{"TwoParts", FORM,
                  "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\r\n"
                  "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--\r\n",
                  {"1", "2"}},
        SplitCase{"NoClosingDelimiterDropsThePart", FORM, "--XyZ\r\n\r\nabc", {}},
        SplitCase{"Preamble", FORM, "preamble\r\n" + onePart("x"), {}},
        SplitCase{"QuotedBoundaryIsKept", "multipart/form-data; boundary=\"XyZ\"", onePart("x"), {}},
        SplitCase{"QuotedBoundaryMatchesQuotedDelimiter", "multipart/form-data; boundary=\"XyZ\"",
                  "--\"XyZ\"\r\n\r\nx\r\n--\"XyZ\"--\r\n", {"x"}},
        SplitCase{"LastBoundaryCounts", "multipart/form-data; boundary=a; boundary=XyZ", onePart("x"), {"x"}},
        SplitCase{"BoundaryWithEqualsIgnored", "multipart/form-data; boundary=XyZ=", onePart("x"), {}},
        SplitCase{"EmptyBoundary", "multipart/form-data; boundary=", onePart("x"), {}},
        SplitCase{"OctetStream", "application/octet-stream; boundary=XyZ", onePart("x"), {}},
        SplitCase{"CaseSensitiveType", "Multipart/Form-Data; boundary=XyZ", onePart("x"), {}},
        SplitCase{"NoContentType", QString(), onePart("x"), {}},
        SplitCase{"EmptyBody", FORM, "", {}},
        SplitCase{"HugeHeaderLineRefused", FORM, "--XyZ\r\nX: " + QByteArray(20000, 'h') + "\r\n\r\nx\r\n--XyZ--", {}},
        // What follows the closing delimiter is no part's headers, whatever its length: with no
        // delimiter after it, it is no part at all.
        SplitCase{"LongEpilogue", FORM, onePart("x") + QByteArray(20 * 1024, 'e'), {"x"}},
        SplitCase{"LongEpilogueOfLines", FORM, onePart("x") + QByteArray("epilogue\r\n").repeated(2048), {"x"}},
        // Headers past the limit do make a part when a delimiter follows them.
        SplitCase{"HugeHeadersOfASecondPartRefused", FORM,
                  "--XyZ\r\n\r\nx\r\n--XyZ\r\nX: " + QByteArray(20000, 'h') + "\r\n\r\ny\r\n--XyZ--", {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Bodies cut into three pieces at every pair of offsets, so that each edge falls everywhere
// around the delimiters, the line ends before them and near-delimiters inside a part.
TEST(MultipartParser, BodyCutAtEveryEdge)
{
    // In the second case the first body is empty because the bare "\n" before its delimiter is the
    // line end that is removed.
    const struct {
        QByteArray body;
        std::vector<QByteArray> bodies;
    } cases[] = {
        {onePart("a\r\n--XyY\r\n-\r\nz\r"), {"a\r\n--XyY\r\n-\r\nz\r"}},
        {"--XyZ\r\nA: 1\r\n\r\n\n--XyZ\r\n\r\nx--Xy\r\n\r\n--XyZ--", {"", "x--Xy\r\n"}},
    };
    for (const auto& c : cases) {
        // first starts at 1, so the first piece is never empty; second may equal first, which
        // gives an empty middle piece.
        for (qsizetype first = 1; first < c.body.size(); ++first) {
            for (qsizetype second = first; second < c.body.size(); ++second) {
                SCOPED_TRACE(testing::Message() << c.body.constData() << " cut at " << first << ", " << second);
                const std::vector<MultipartPart> parts = splitAt(FORM, c.body, {first, second});
                ASSERT_EQ(parts.size(), c.bodies.size());
                for (size_t i = 0; i < parts.size(); ++i)
                    ASSERT_EQ(parts[i].body, c.bodies[i]);
            }
        }
    }
}

TEST(MultipartParser, ReadsPartHeaders)
{
    // Only Content-Type must survive, with its name in lower case and its value trimmed of the
    // surrounding spaces; the lines "A: b: c" and the colonless "none" add no entry.
    const std::vector<MultipartPart> parts = MultipartParser::split(
        FORM, "--XyZ\r\nContent-Type:  image/fits \r\nA: b: c\r\nnone\r\n\r\nx\r\n--XyZ--\r\n");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].headers.size(), 1u);
    EXPECT_EQ(parts[0].headers.at("content-type"), "image/fits");
}

} // namespace
