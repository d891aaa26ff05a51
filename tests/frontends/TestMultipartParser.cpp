#include "MultipartParser.h"

#include <gtest/gtest.h>

namespace {

const QString FORM = QStringLiteral("multipart/form-data; boundary=XyZ");

QByteArray onePart(const QByteArray& body)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.fits\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n"
           + body + "\r\n--XyZ--\r\n";
}

struct SplitCase {
    const char* name;
    QString contentType;
    QByteArray body;
    std::vector<QByteArray> bodies;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c)
{
    return out << c.name;
}

class MultipartSplitTest : public ::testing::TestWithParam<SplitCase> {};

// Every case must give the same parts whole and fed in chunks of any size.
TEST_P(MultipartSplitTest, GivesTheParts)
{
    const SplitCase& c = GetParam();
    for (const qsizetype chunk : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7), qsizetype(64)}) {
        SCOPED_TRACE(chunk);
        std::vector<MultipartPart> parts;
        if (chunk == 0) {
            parts = MultipartParser::split(c.contentType, c.body);
        } else {
            const std::optional<QByteArray> boundary = MultipartParser::boundary(c.contentType);
            if (boundary) {
                MultipartParser parser(*boundary);
                for (qsizetype at = 0; at < c.body.size(); at += chunk)
                    parser.feed(QByteArrayView(c.body).sliced(at, std::min(chunk, c.body.size() - at)));
                parts = parser.finish();
            }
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
        SplitCase{"HugeHeaderLineRefused", FORM, "--XyZ\r\nX: " + QByteArray(20000, 'h') + "\r\n\r\nx\r\n--XyZ--", {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(MultipartParser, ReadsPartHeaders)
{
    const std::vector<MultipartPart> parts = MultipartParser::split(
        FORM, "--XyZ\r\nContent-Type:  image/fits \r\nA: b: c\r\nnone\r\n\r\nx\r\n--XyZ--\r\n");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].headers.size(), 1u);
    EXPECT_EQ(parts[0].headers.at("content-type"), "image/fits");
}

} // namespace
