/*
 * Checks the HTTP request-head parser and the router with table-driven cases. Each ParseCase is
 * fed through RequestParser whole and in pieces of 1, 2 and 7 bytes, and every result must match a
 * one-shot parse of the same bytes. For Ok cases the method, path, content length and head size
 * must also match the case, and the head size must equal the bytes the parser took from its feeds.
 * Two more tests cover header normalisation and the router's path matching.
 */
#include "HttpLimits.h"
#include "HttpRouter.h"
#include "RequestParser.h"

#include <gtest/gtest.h>

using Status = RequestParser::Status;

namespace {

// One table row. method, path and contentLength are checked only when status is Ok, and
// contentLength stays 0 for heads that declare no body.
struct ParseCase {
    const char* name;
    QByteArray bytes;
    Status status;
    QString method = {};
    QString path = {};
    qsizetype contentLength = 0;
};

// Prints only the name, so gtest failure messages show the case rather than its parameter bytes.
std::ostream& operator<<(std::ostream& out, const ParseCase& c)
{
    return out << c.name;
}

// The bytes fed in pieces of `size`, as reads from a socket deliver them; `used` counts the bytes
// the parser took.
RequestParser::Result parseInPieces(const QByteArray& bytes, qsizetype size, qsizetype* used)
{
    RequestParser parser;
    *used = 0;
    // The loop stops as soon as the parser leaves Incomplete, so bytes after a finished or refused
    // head are never offered again.
    for (qsizetype at = 0; at < bytes.size() && parser.status() == Status::Incomplete; at += size) {
        // The last piece is cut to what remains: 10 bytes in pieces of 7 are fed as 7, then 3.
        const QByteArrayView piece = QByteArrayView(bytes).sliced(at, std::min(size, bytes.size() - at));
        const qsizetype taken = parser.feed(piece);
        // While the parse is still Incomplete the parser must keep every byte it is given. It may
        // take fewer only on the feed that ends the parse, such as one holding body bytes past the
        // head.
        EXPECT_TRUE(taken == piece.size() || parser.status() != Status::Incomplete);
        *used += taken;
    }
    return parser.take();
}

class RequestParserTest : public ::testing::TestWithParam<ParseCase> {};

// Whole, and one byte (or a few) per read: the same head, and the parser stops at its end.
TEST_P(RequestParserTest, ReadsTheHead)
{
    const ParseCase& c = GetParam();
    const RequestParser::Result whole = RequestParser::parse(c.bytes);
    // The full size repeats the whole-input case through feed. The max with 1 keeps a zero size
    // from stalling the loop on empty input.
    for (const qsizetype size : {c.bytes.size(), qsizetype(1), qsizetype(2), qsizetype(7)}) {
        SCOPED_TRACE(size);
        qsizetype used = 0;
        const RequestParser::Result result = parseInPieces(c.bytes, std::max<qsizetype>(size, 1), &used);
        ASSERT_EQ(result.status, c.status);
        // Headers are compared even for failed parses, so however the bytes are split the parser
        // collects the same headers.
        EXPECT_EQ(result.request.headers, whole.request.headers);
        if (c.status != Status::Ok)
            continue;
        EXPECT_EQ(result.request.method, c.method);
        EXPECT_EQ(result.request.path, c.path);
        EXPECT_EQ(result.contentLength, c.contentLength);
        // headSize equal to the bytes taken shows the parser stops at the head's end. The body and
        // any next request are left to the caller.
        EXPECT_EQ(result.headSize, used);
        EXPECT_EQ(result.headSize, whole.headSize);
    }
}

// TwoPiecesClose shows a request line needs three space-separated pieces. LastContentLengthCounts
// shows content-length is matched without regard to case and the last one wins. An unparseable
// length means no body, while a negative one is refused. HeadTooLarge is refused before the head
// ends, and HEADER_LINES_MAX header lines pass where one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestParserTest,
    ::testing::Values(
        ParseCase{"Simple", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", Status::Ok, "GET", "/api/status"},
        ParseCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", Status::Ok, "GET", "/"},
        ParseCase{"QueryDropped", "GET /api/status?x=1?y HTTP/1.1\r\n\r\n", Status::Ok, "GET", "/api/status"},
        ParseCase{"ControlBytesDropped", QByteArray("G\x01" "ET /\t HTTP/1.1\r\n\r\n", 20), Status::Ok, "GET", "/"},
        ParseCase{"ExtraPiecesKept", "GET / HTTP/1.1 extra\r\n\r\n", Status::Ok, "GET", "/"},
        ParseCase{"TwoPiecesClose", "GET /\r\n\r\n", Status::BadRequest},
        ParseCase{"EmptyRequestLineCloses", "\r\n\r\n", Status::BadRequest},
        ParseCase{"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: x\r\n", Status::Incomplete},
        ParseCase{"ContentLength", "PUT /a HTTP/1.1\r\nContent-Length:  12 \r\n\r\n", Status::Ok, "PUT", "/a", 12},
        ParseCase{"BodyAndNextRequestLeftOver", "PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nBODYGET / HTTP/1.1\r\n\r\n",
                  Status::Ok, "PUT", "/a", 4},
        ParseCase{"BadRequestLineBeforeTheHeadEnds", "GET/ HTTP/1.1\r\nHost: x\r\n", Status::BadRequest},
        ParseCase{"LastContentLengthCounts", "PUT /a HTTP/1.1\r\ncontent-length: 3\r\nCONTENT-LENGTH: 7\r\n\r\n",
                  Status::Ok, "PUT", "/a", 7},
        ParseCase{"NotANumberMeansNoBody", "PUT /a HTTP/1.1\r\ncontent-length: 1x\r\n\r\n", Status::Ok, "PUT", "/a", 0},
        ParseCase{"NegativeCloses", "PUT /a HTTP/1.1\r\ncontent-length: -1\r\n\r\n", Status::BadRequest},
        ParseCase{"HugeLengthRefused", "PUT /a HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n\r\n",
                  Status::BodyTooLarge},
        ParseCase{"LengthJustOverLimit",
                  "PUT /a HTTP/1.1\r\ncontent-length: " + QByteArray::number(HttpLimits::BODY_MAX + 1) + "\r\n\r\n",
                  Status::BodyTooLarge},
        ParseCase{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + QByteArray(HttpLimits::HEADER_SECTION_MAX, 'a'),
                  Status::HeadTooLarge},
        ParseCase{"MostHeaderLines", "GET / HTTP/1.1\r\n" + QByteArray("a:\r\n").repeated(HttpLimits::HEADER_LINES_MAX) + "\r\n",
                  Status::Ok, "GET", "/"},
        ParseCase{"TooManyHeaderLines",
                  "GET / HTTP/1.1\r\n" + QByteArray("a:\r\n").repeated(HttpLimits::HEADER_LINES_MAX + 1),
                  Status::HeadTooLarge}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RequestParser, HeadersAreLowerCasedTrimmedAndLastWins)
{
    // The line without a colon is dropped and the two X-A lines become one, leaving three headers:
    // connection, x-a and the non-ASCII name.
    const QByteArray bytes =
        "GET / HTTP/1.1\r\nConnection:   keep-alive  \r\nX-A: 1\r\nx-a: 2\r\nno colon line\r\nX-\xe9: \xc3\xa9\r\n\r\nBODY";
    const RequestParser::Result result = RequestParser::parse(bytes);
    ASSERT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.request.header("connection"), "keep-alive");
    EXPECT_EQ(result.request.header("x-a"), "2");
    // Each byte is one ISO 8859-1 character, UTF-8 or not.
    EXPECT_EQ(result.request.header(QString::fromLatin1("x-\xe9")), QString::fromLatin1("\xc3\xa9"));
    EXPECT_EQ(result.request.headers.size(), 3u);
    // headSize runs through the empty line, so it equals the offset where BODY starts.
    EXPECT_EQ(result.headSize, bytes.indexOf("BODY"));
}

TEST(HttpRouter, MatchesPercentDecodedPieces)
{
    const struct {
        const char* path;
        bool matches;
    } cases[] = {{"/api/status", true},   {"/api/status/", true}, {"//api///status", true},
                 {"/api/%73tatus", true}, {"/api/Status", false}, {"/api/status/x", false},
                 {"/api", false},         {"", false}};
    HttpRouter router;
    router.add("GET", "/api/status", HttpHandler([](const HttpRequest&) { return HttpResponse{}; }));
    // The root handler's non-empty contentType marks a lookup that reached it instead of
    // /api/status, which the check below counts as no match.
    router.add("GET", "/", HttpHandler([](const HttpRequest&) { return HttpResponse{.contentType = "root", .body = {}}; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpRouter::Handler* found = router.find("GET", c.path);
        // A match means a handler was found and it is the /api/status one, whose response has an
        // empty contentType.
        EXPECT_EQ(found && std::get<HttpHandler>(*found)({}).contentType.isEmpty(), c.matches);
    }
    // Method names compare case-sensitively, and a GET route does not answer HEAD.
    EXPECT_EQ(router.find("get", "/api/status"), nullptr);
    EXPECT_EQ(router.find("HEAD", "/"), nullptr);
    ASSERT_NE(router.find("GET", "/"), nullptr);
}

} // namespace
