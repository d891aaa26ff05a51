#include "HttpLimits.h"
#include "HttpRouter.h"
#include "RequestParser.h"

#include <gtest/gtest.h>

using Status = RequestParser::Status;

namespace {

struct ParseCase {
    const char* name;
    QByteArray bytes;
    Status status;
    QString method = {};
    QString path = {};
    qsizetype contentLength = 0;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c)
{
    return out << c.name;
}

class RequestParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RequestParserTest, ReadsTheHead)
{
    const ParseCase& c = GetParam();
    const RequestParser::Result result = RequestParser::parse(c.bytes);
    ASSERT_EQ(result.status, c.status);
    if (c.status != Status::Ok)
        return;
    EXPECT_EQ(result.request.method, c.method);
    EXPECT_EQ(result.request.path, c.path);
    EXPECT_EQ(result.contentLength, c.contentLength);
}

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
                  Status::HeadTooLarge}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RequestParser, HeadersAreLowerCasedTrimmedAndLastWins)
{
    const QByteArray bytes =
        "GET / HTTP/1.1\r\nConnection:   keep-alive  \r\nX-A: 1\r\nx-a: 2\r\nno colon line\r\nX-\xe9: \xc3\xa9\r\n\r\nBODY";
    const RequestParser::Result result = RequestParser::parse(bytes);
    ASSERT_EQ(result.status, Status::Ok);
    EXPECT_EQ(result.request.header("connection"), "keep-alive");
    EXPECT_EQ(result.request.header("x-a"), "2");
    // Each byte is one ISO 8859-1 character, UTF-8 or not.
    EXPECT_EQ(result.request.header(QString::fromLatin1("x-\xe9")), QString::fromLatin1("\xc3\xa9"));
    EXPECT_EQ(result.request.headers.size(), 3u);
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
    router.add("GET", "/api/status", [](const HttpRequest&) { return HttpResponse{}; });
    router.add("GET", "/", [](const HttpRequest&) { return HttpResponse{.contentType = "root", .body = {}}; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpHandler* found = router.find("GET", c.path);
        EXPECT_EQ(found && (*found)({}).contentType.isEmpty(), c.matches);
    }
    EXPECT_EQ(router.find("get", "/api/status"), nullptr);
    EXPECT_EQ(router.find("HEAD", "/"), nullptr);
    ASSERT_NE(router.find("GET", "/"), nullptr);
}

} // namespace
