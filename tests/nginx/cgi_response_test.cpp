/*
 * Checks how a request URL is divided for the gateway and how the gateway's CGI response is taken
 * apart again. The URL tests compare both halves of the split; the response tests run the real
 * gateway through the fixture and parse what it wrote, so writer and parser are held to the same
 * format. Handwritten headers then mark the limits of what the parser accepts, and a last test
 * fixes where the spaces around values and the blank line before the body go.
 */
#include "nginx/cgi_response.h"

#include <string>

#include "gateway/gateway_fixture.h"

namespace {

// In each of the cases script_name followed by path_info gives back the uri, so the split loses no
// character.
struct SplitCase {
    std::string name;
    std::string uri;
    std::string script_name;
    std::string path_info;
};

class SplitGatewayUrl : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitGatewayUrl, CutsAfterTheFirstSegmentEndingInExe)
{
    GatewayUrl url = split_gateway_url(GetParam().uri);
    EXPECT_EQ(url.script_name, GetParam().script_name);
    EXPECT_EQ(url.path_info, GetParam().path_info);
}

// A segment counts only if it ends in .exe: to.exec is passed over and the cut comes after
// toKOI8CS.exe. The first such segment wins, so the setup.exe further on stays in the path. With
// no such segment the whole URL is the script name and the path is empty.
INSTANTIATE_TEST_SUITE_P(Cases, SplitGatewayUrl, ::testing::Values(
    SplitCase{"Document", "/cgi-bin/to88592.exe/docs/a.html", "/cgi-bin/to88592.exe", "/docs/a.html"},
    SplitCase{"FolderWithSlash", "/cgi-bin/toMAC.exe/docs/", "/cgi-bin/toMAC.exe", "/docs/"},
    SplitCase{"NoPath", "/cgi-bin/toMAC.exe", "/cgi-bin/toMAC.exe", ""},
    SplitCase{"OnlySlash", "/cgi-bin/toMAC.exe/", "/cgi-bin/toMAC.exe", "/"},
    SplitCase{"ExeInsideASegment", "/cgi-bin/to.exec/toKOI8CS.exe/a.html", "/cgi-bin/to.exec/toKOI8CS.exe", "/a.html"},
    SplitCase{"LaterExeIsPath", "/cgi-bin/toCP852.exe/old/setup.exe", "/cgi-bin/toCP852.exe", "/old/setup.exe"},
    SplitCase{"NoExeAtAll", "/cgi-bin/docs/a.html", "/cgi-bin/docs/a.html", ""},
    SplitCase{"Empty", "", "", ""}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

// What the gateway itself writes must read back into the parts nginx sends.
struct ResponseCase {
    std::string name;
    std::string script_name;
    std::string path_info;
    // The gateway writes no Status line for an ordinary page, and the parser then reports 200 with
    // an empty reason.
    int         status;
    std::string reason;
    // Empty for the redirect, which is expected to carry no content type.
    std::string content_type;
    std::string location;  // empty: no Location line
};

class GatewayResponses : public GatewayTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(GatewayResponses, ReadBackIntoStatusTypeLocationAndBody)
{
    // Both documents are present in every case, while nothing is put at /missing.html or
    // /picture.gif. The redirect is therefore expected without a file of that name.
    put("/page.html", "<P>strana \x8a\x9a</P>\n");
    put("/notes.txt", "text\n");
    script_name = GetParam().script_name;
    path_info = GetParam().path_info;
    // Set for all cases, although only the redirect shows it: the query is carried over to the end
    // of the new address.
    query_string = "q=1";
    std::string response = serve();
    CgiResponse parsed;
    // The fields are worth comparing only after a successful parse, so a failure ends the test
    // here and prints the raw response.
    ASSERT_TRUE(parse_cgi_response(response, parsed)) << response;
    EXPECT_EQ(parsed.status, GetParam().status);
    EXPECT_EQ(parsed.reason, GetParam().reason);
    EXPECT_EQ(parsed.content_type, GetParam().content_type);
    if (GetParam().location.empty()) {
        // Status and Content-Type have fields of their own and are not counted among the other
        // lines, so an ordinary page leaves this at zero.
        EXPECT_EQ(parsed.lines, 0u);
    } else {
        // This must hold before the first entry is looked at, hence the assertion that stops the
        // test.
        ASSERT_EQ(parsed.lines, 1u);
        EXPECT_EQ(parsed.other[0].name, "Location");
        EXPECT_EQ(parsed.other[0].value, GetParam().location);
    }
    // The body starts after the first blank line, and the 2 steps over its two line feeds.
    EXPECT_EQ(parsed.body, response.substr(response.find("\n\n") + 2));
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayResponses, ::testing::Values(
    ResponseCase{"Document", "/cgi-bin/to88592.exe", "/page.html", 200, "", "text/html", ""},
    ResponseCase{"PlainText", "/cgi-bin/toMAC.exe", "/notes.txt", 200, "", "text/plain", ""},
    ResponseCase{"Redirect", "/cgi-bin/to88592.exe", "/picture.gif", 301, "Moved permanently", "",
                 "http://www.example.cz:80/picture.gif?q=1"},
    ResponseCase{"NotFound", "/cgi-bin/to88592.exe", "/missing.html", 404, "Not Found", "text/html", ""},
    ResponseCase{"BadCodeName", "/cgi-bin/tofoo.exe", "/page.html", 200, "", "text/html", ""}),
    [](const ::testing::TestParamInfo<ResponseCase> &info) { return info.param.name; });

struct HeaderCase {
    std::string name;
    std::string response;
    // What the parser should return. When it is false the contents of the parsed record are not
    // examined.
    bool        read;
};

class HeaderShapes : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderShapes, AreReadOnlyWhenWellFormed)
{
    CgiResponse parsed;
    EXPECT_EQ(parse_cgi_response(GetParam().response, parsed), GetParam().read);
}

// Gives the given number of distinct header lines, then a blank line and a body. For 2 the text is
// "X-Line: 0\nX-Line: 1\n\nbody", so the number of lines is the one thing that can make it
// unreadable.
std::string many_lines(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "X-Line: " + std::to_string(i) + "\n";
    return text + "\nbody";
}

// A header may be empty, but its closing blank line is required, with or without carriage returns.
// A status needs exactly three digits and a value of at least 100, so 30, 3011 and 099 are
// refused, while 204 passes without a reason. The limit on lines is inclusive:
// max_cgi_header_lines are read, one more is not.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderShapes, ::testing::Values(
    HeaderCase{"EmptyHeader", "\nbody", true},
    HeaderCase{"CarriageReturns", "Status: 404 Gone\r\nContent-Type: text/html\r\n\r\nx", true},
    HeaderCase{"NoEndOfHeader", "Content-Type: text/html\n", false},
    HeaderCase{"NothingAtAll", "", false},
    HeaderCase{"LineWithoutColon", "Content-Type text/html\n\n", false},
    HeaderCase{"EmptyName", ": x\n\n", false},
    HeaderCase{"StatusWithoutCode", "Status: OK\n\n", false},
    HeaderCase{"StatusTooShort", "Status: 30\n\n", false},
    HeaderCase{"StatusFourDigits", "Status: 3011 Moved\n\n", false},
    HeaderCase{"StatusBelow100", "Status: 099 Low\n\n", false},
    HeaderCase{"StatusCodeAlone", "Status: 204\n\n", true},
    HeaderCase{"MostLines", many_lines(max_cgi_header_lines), true},
    HeaderCase{"OneLineTooMany", many_lines(max_cgi_header_lines + 1), false},
    HeaderCase{"FarTooManyLines", many_lines(1000), false}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(CgiResponse, StatusReasonAndBodyAreTheTextsAfterTheirMarks)
{
    CgiResponse parsed;
    // Spaces before the code, between code and reason and at the ends of values are dropped, but
    // the one inside "Not Found" stays. The first blank line ends the header, so the second
    // belongs to the body.
    ASSERT_TRUE(parse_cgi_response("Status:  404   Not Found \nX-Other:  v \n\nline\n\nmore", parsed));
    EXPECT_EQ(parsed.status, 404);
    EXPECT_EQ(parsed.reason, "Not Found");
    ASSERT_EQ(parsed.lines, 1u);
    EXPECT_EQ(parsed.other[0].name, "X-Other");
    EXPECT_EQ(parsed.other[0].value, "v");
    EXPECT_EQ(parsed.body, "line\n\nmore");
}

}  // namespace
