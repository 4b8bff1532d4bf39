#include "gateway/gateway.h"

#include "gateway/gateway_fixture.h"

#include "support/case_printing.h"

namespace {

// A text with its zero bytes, from a literal.
template <std::size_t N>
std::string bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// CP1250 č is E8 and stays E8 in ISO-8859-2; CP1250 Š (8A) becomes A9 there,
// so a line's last letter shows whether the line was converted.
struct DirectiveCase {
    std::string document;
    std::string body;
};

void PrintTo(const DirectiveCase &c, std::ostream *os) { *os << shown(c.document); }

class Directives : public GatewayTest, public ::testing::WithParamInterface<DirectiveCase> {};

TEST_P(Directives, ActOnTheirLineAndTheLinesAfterIt)
{
    EXPECT_EQ(body_of(GetParam().document), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Cases, Directives, ::testing::Values(
    // NOCODE and CODE, in any case; the NOCODE line itself is unconverted.
    DirectiveCase{"\x8a\n<!--nocode-->\x8a\n\x8a\n<!--CoDe-->\x8a\n\x8a\n",
                  "\xa9\n<!--nocode-->\x8a\n\x8a\n<!--CoDe-->\xa9\n\xa9\n"},
    DirectiveCase{"<!-- NOCODE-->\x8a\n", "<!-- NOCODE-->\xa9\n"},
    DirectiveCase{"<!--NOCODE--><!--CODE-->\x8a\n\x8a\n", "<!--NOCODE--><!--CODE-->\x8a\n\x8a\n"},
    DirectiveCase{"NOCODE-->\x8a\n", "NOCODE-->\xa9\n"},   // no "<!--" on the line
    // Switches do not nest: one CODE ends any number of NOCODEs.
    DirectiveCase{"<!--NOCODE-->\n<!--NOCODE-->\n<!--CODE-->\n\x8a\n",
                  "<!--NOCODE-->\n<!--NOCODE-->\n<!--CODE-->\n\xa9\n"},
    // MYCHARSET: the document's own encoding, from its own line on.
    DirectiveCase{"<!--MYCHARSET=88592-->\xa9\n\xa9\n", "<!--MYCHARSET=88592-->\xa9\n\xa9\n"},
    DirectiveCase{"<!--MYCHARSET=KEYBCS2-->\x9b\xa8\n", "<!--MYCHARSET=KEYBCS2-->\xa9\xb9\n"},
    // utf-8 names UTF-8, where 8A alone is no character; a name that
    // selects nothing means CP1250.
    DirectiveCase{"<!--MYCHARSET=88592-->\n<!--MYCHARSET=utf-8-->\x8a\n",
                  "<!--MYCHARSET=88592-->\n<!--MYCHARSET=utf-8--> \n"},
    DirectiveCase{"<!--MYCHARSET=88592-->\n<!--MYCHARSET=utf-16-->\x8a\n",
                  "<!--MYCHARSET=88592-->\n<!--MYCHARSET=utf-16-->\xa9\n"},
    DirectiveCase{"<!--MYCHARSET= 88592 -->\xa9\n", "<!--MYCHARSET= 88592 -->\xa9\n"},
    DirectiveCase{"<!--mycharset=88592-->\x8a\n", "<!--mycharset=88592-->\xa9\n"},
    DirectiveCase{"<!--MYCHARSET=88592\n\x8a\n", "<!--MYCHARSET=88592\n\xa9\n"},
    DirectiveCase{"<!--MYCHARSET=ASCII-->\x8a\n", "<!--MYCHARSET=ASCII-->\x8a\n"},
    DirectiveCase{"<!--MYCHARSET=88592--><!--BAR-->\n", "<!--MYCHARSET=88592--><!--BAR-->\n"},
    DirectiveCase{"<!-- a comment --> mycharset <!--BAR-->\n", "<!-- a comment --> mycharset <!--BAR-->\n"},
    // The placeholder: on every line, in comments, while conversion is off.
    DirectiveCase{"__CHARSET__ <!-- __CHARSET__ -->\n<!--NOCODE-->__CHARSET__\x8a\n__charset__\n",
                  "88592 <!-- 88592 -->\n<!--NOCODE-->88592\x8a\n__charset__\n"},
    DirectiveCase{"<!-- just a comment -->\x8a\n", "<!-- just a comment -->\xa9\n"},
    // A zero byte is a byte like any other below 0x80.
    DirectiveCase{bytes("a\0\x8a\n<!--NO\0CODE-->\x8a\n\0<!--NOCODE-->\x8a\n"),
                  bytes("a\0\xa9\n<!--NO\0CODE-->\xa9\n\0<!--NOCODE-->\x8a\n")},
    DirectiveCase{bytes("__CHAR\0SET__ \0__CHARSET__\n"), bytes("__CHAR\0SET__ \0" "88592\n")},
    // CR LF line ends pass through.
    DirectiveCase{"\x8a\r\n<!--NOCODE-->\r\n\x8a\r\n", "\xa9\r\n<!--NOCODE-->\r\n\x8a\r\n"}));

TEST_F(GatewayTest, ThePlaceholderBecomesTheCodeNameOfTheGateway)
{
    script_name = "/cgi-bin/toKEYBCS2.exe";
    EXPECT_EQ(body_of("__CHARSET__\n"), "KEYBCS2\n");
    script_name = "/cgi-bin/toil2.exe";
    EXPECT_EQ(body_of("__CHARSET__\n"), "88592\n");
}

TEST_F(GatewayTest, AMycharsetOnEveryLineConvertsEachLineFromItsOwn)
{
    std::string document, body;
    for (int i = 0; i < 200; ++i) {
        document += i % 2 ? "<!--MYCHARSET=88592-->\xa9\n" : "<!--MYCHARSET=CP1250-->\x8a\n";
        body += i % 2 ? "<!--MYCHARSET=88592-->\xa9\n" : "<!--MYCHARSET=CP1250-->\xa9\n";
    }
    EXPECT_EQ(body_of(document), body);
}

TEST_F(GatewayTest, ABarIsReplacedWhereverItsExactTextStands)
{
    std::string bar = default_bar("/cgi-bin", "/page.html");
    EXPECT_EQ(body_of("a<!--BAR-->b<!--BAR-->c\n"), "a" + bar + "b" + bar + "c\n");
    // A second, different directive stays a comment.
    EXPECT_EQ(body_of("a<!--BAR-->b<!--BAR E-->c\n"), "a" + bar + "b<!--BAR E-->c\n");
    std::string english = body_of("a<!--bar E-->b<!--BAR-->c\n");
    EXPECT_NE(english.find("select encoding"), std::string::npos);
    EXPECT_EQ(english.substr(english.size() - 13), "b<!--BAR-->c\n");
}

TEST_F(GatewayTest, AnEarlierCommentsEndBeforeTheBarRefusesIt)
{
    EXPECT_EQ(body_of("<!-- x --> <!--BAR-->\n"), "<!-- x --> <!--BAR-->\n");
    EXPECT_EQ(body_of("<!--BAR\n"), "<!--BAR\n");
}

TEST_F(GatewayTest, TheBarIsConvertedWithItsLineAndItsPlaceholdersFilledIn)
{
    path_info = "/__CHARSET__/page.html";
    put(path_info, "<!--BAR SEP=\x8a-->\n");
    std::string body = serve();
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/88592/page.html>ASCII</A> \xa9 \n"), std::string::npos)
        << body;
    EXPECT_EQ(body.find("__CHARSET__"), std::string::npos);
}

TEST_F(GatewayTest, APieceFullOfBarsGetsEveryBar)
{
    std::string line;
    while (line.size() + 10 <= 510)
        line += "<!--BAR-->";
    std::string expected;
    std::string bar = default_bar("/cgi-bin", "/page.html");
    for (std::size_t i = 0; i < line.size() / 10; ++i)
        expected += bar;
    EXPECT_EQ(body_of(line + "\n"), expected + "\n");
}

TEST_F(GatewayTest, BarsForVeryLongPathsAndQueriesAreComplete)
{
    path_info = "/" + std::string(64 * 1024, 'p') + "/page.html";
    path_translated = root + "/page.html";
    query_string = std::string(100 * 1024, 'q');
    std::string line;
    while (line.size() + 10 <= 510)
        line += "<!--BAR-->";
    put("/page.html", line + "\n");
    std::string body = serve();
    std::string bar = default_bar("/cgi-bin", path_info + "?" + query_string);
    std::string expected = "Content-Type: text/html\n\n";
    for (std::size_t i = 0; i < line.size() / 10; ++i)
        expected += bar;
    EXPECT_TRUE(body == expected + "\n") << body.size() << " bytes instead of " << expected.size() + 1;
}

}  // namespace
