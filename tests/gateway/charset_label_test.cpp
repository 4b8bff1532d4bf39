// The charset label of a document response: the reader's encoding by its
// registered name when the deployment asks for it, and today's header when not.
#include "gateway/gateway.h"

#include <string>

#include "gateway/gateway_fixture.h"

namespace {

struct LabelCase {
    std::string name;     // the case, as the test output shows it
    std::string gateway;  // the script's last component
    std::string file;     // the document served
    bool        label;    // TESSALINE_CHARSET_LABEL is on
    std::string header;   // the whole header expected
};

// googletest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.name; }

// GatewayTest already brings the googletest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second such base.
class CharsetLabel : public GatewayTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(CharsetLabel, NamesTheReadersEncodingOnlyWhenAskedFor)
{
    const LabelCase &c = GetParam();
    put("/" + c.file, "P\xf8\xedli\x9a\n");
    script_name = "/cgi-bin/" + c.gateway;
    path_info = "/" + c.file;
    charset_label = c.label;
    std::string response = serve();
    // Cuts the response just after its first blank line, so the body plays no part. Without a
    // blank line npos + 2 wraps round to 1, and the single character left cannot equal a header.
    EXPECT_EQ(response.substr(0, response.find("\n\n") + 2), c.header);
}

INSTANTIATE_TEST_SUITE_P(Gateways, CharsetLabel, ::testing::Values(
    LabelCase{"Ascii", "toASCII.exe", "a.html", true, "Content-Type: text/html; charset=US-ASCII\n\n"},
    LabelCase{"Latin1", "to88591.exe", "a.html", true, "Content-Type: text/html; charset=ISO-8859-1\n\n"},
    LabelCase{"Latin2", "to88592.exe", "a.html", true, "Content-Type: text/html; charset=ISO-8859-2\n\n"},
    LabelCase{"Windows", "toCP1250.exe", "a.htm", true, "Content-Type: text/html; charset=windows-1250\n\n"},
    LabelCase{"KamenickyHasNoName", "toKEYBCS2.exe", "a.html", true, "Content-Type: text/html\n\n"},
    LabelCase{"PcLatin2", "toCP852.exe", "a.cz", true, "Content-Type: text/html; charset=IBM852\n\n"},
    LabelCase{"Koi8HasNoName", "toKOI8CS.exe", "a.html", true, "Content-Type: text/html\n\n"},
    LabelCase{"Mac", "toMAC.exe", "a.html", true, "Content-Type: text/html; charset=x-mac-ce\n\n"},
    LabelCase{"PlainText", "to88592.exe", "a.txt", true, "Content-Type: text/plain; charset=ISO-8859-2\n\n"},
    LabelCase{"OffHtml", "to88592.exe", "a.html", false, "Content-Type: text/html\n\n"},
    LabelCase{"OffPlainText", "toMAC.exe", "a.TXT", false, "Content-Type: text/plain\n\n"}),
    [](const auto &info) { return info.param.name; });

TEST_F(GatewayTest, TheLabelChangesNothingButTheHeader)
{
    const std::string page = "<!--BAR-->\nP\xf8\xedli\x9a __CHARSET__\n";
    // Has to run before the switch below, as it records the body with the label off. The page
    // holds a bar, accented letters and a placeholder, so each kind of replacement is compared.
    std::string plain = body_of(page);
    charset_label = true;
    put("/page.html", page);
    std::string labelled = serve();
    EXPECT_EQ(labelled, "Content-Type: text/html; charset=ISO-8859-2\n\n" + plain);
}

TEST_F(GatewayTest, OnlyDocumentsAreLabelled)
{
    charset_label = true;
    path_info = "/missing.html";
    EXPECT_EQ(serve().find("charset"), std::string::npos);
    path_info = "/picture.gif";
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: http://www.example.cz:80/picture.gif\n\n");
    script_name = "/cgi-bin/toxyz.exe";
    path_info = "/page.html";
    // The page exists, so the absence of a label here comes from the gateway's name and not from a
    // missing file.
    put("/page.html", "x\n");
    EXPECT_EQ(serve().find("charset"), std::string::npos);
}

}  // namespace
