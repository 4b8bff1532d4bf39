// The site's presentation settings: its own home page address in the bar's
// title, and option words that every page begins with.
#include "gateway/gateway.h"

#include <string>

#include "gateway/bar.h"
#include "gateway/gateway_fixture.h"
#include "support/case_printing.h"

namespace {

// The 16 added to start is the length of the opening markup, so the result runs from just after
// "HREF=" up to the ">" before the name. When either mark is missing, the page itself comes back
// inside a message, so a failed comparison prints what was sent instead of throwing on a bad
// position.
std::string title_link(const std::string &body)
{
    std::size_t start = body.find("<HR><EM><A HREF=");
    std::size_t end = body.find(">Tessaline</A>");
    if (start == std::string::npos || end == std::string::npos)
        return "(no title in " + body + ")";
    start += 16;
    return body.substr(start, end - start);
}

TEST_F(GatewayTest, TheSitesHomePageIsTheTitlesLinkInEitherLanguage)
{
    site_home_page = "https://www.example.cz/o-nas/";
    std::string body = body_of("<!--BAR-->\n<!--BAR E-->\n");
    // Finding the new address is not enough: the built-in one must be gone from both bars.
    EXPECT_EQ(body.find(std::string(home_page_url)), std::string::npos) << body;
    EXPECT_NE(body.find("<HR><EM><A HREF=https://www.example.cz/o-nas/>Tessaline</A></EM> - <B>volba "),
              std::string::npos) << body;
    EXPECT_NE(body.find("<HR><EM><A HREF=https://www.example.cz/o-nas/>Tessaline</A></EM> - <B>select "),
              std::string::npos) << body;
}

// An empty setting means "not set": the link falls back to home_page_url and does not become an
// empty HREF.
TEST_F(GatewayTest, AnEmptyHomePageSettingLeavesTheBuildsAddress)
{
    site_home_page = "";
    EXPECT_EQ(title_link(body_of("<!--BAR-->\n")), std::string(home_page_url));
}

struct HomePageCase {
    std::string setting;
    // The last part of script_name; it selects the encoding of the reader.
    std::string gateway;
    std::string written;  // what stands between "HREF=" and ">Tessaline"
};

void PrintTo(const HomePageCase &c, std::ostream *os) { *os << shown(c.setting) << " through " << c.gateway; }

class HomePageAddresses : public GatewayTest, public ::testing::WithParamInterface<HomePageCase> {};

// The address stands unquoted in an attribute: nothing in it may end the
// attribute or the tag, or open another.
TEST_P(HomePageAddresses, AreEscapedForAnUnquotedAttribute)
{
    const HomePageCase &c = GetParam();
    site_home_page = c.setting;
    script_name = "/cgi-bin/" + c.gateway;
    // The UTF-8 gateway names its charset in the header, so the expected header has to change
    // before body_of is called.
    if (c.gateway == "toUTF8.exe")
        expected_header = "Content-Type: text/html; charset=UTF-8\n\n";
    EXPECT_EQ(title_link(body_of("<!--BAR-->\n")), c.written);
    // The closing bar is written without a BAR directive in the page, so the escaping is checked
    // there as well.
    EXPECT_EQ(title_link(body_of("<!--BARDEF ALWAYS-->\n")), c.written) << "the bar after the last line";
}

// A "%" in the setting stays as it is, so "%20" does not turn into "%2520", and "?", "&" and "="
// pass too. Quotes, angle brackets, blanks, control bytes and bytes from 0x7F up become "%" and
// two capital hex digits. The last case shows that bytes are escaped singly and not converted
// first: 0xF8 gives %F8 even for the UTF-8 reader.
INSTANTIATE_TEST_SUITE_P(Cases, HomePageAddresses, ::testing::Values(
    HomePageCase{"http://example.cz/?a=1&b=%20", "to88592.exe", "http://example.cz/?a=1&b=%20"},
    HomePageCase{"https://x.cz/\"><script>alert(1)</script>", "to88592.exe",
                 "https://x.cz/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
    HomePageCase{"http://a b/", "toCP1250.exe", "http://a%20b/"},
    HomePageCase{"http://x/'`\t\n\r\x7f", "toASCII.exe", "http://x/%27%60%09%0A%0D%7F"},
    HomePageCase{"http://x/>", "toKOI8CS.exe", "http://x/%3E"},
    HomePageCase{"http://p\xf8\xedklad.cz/", "toUTF8.exe", "http://p%F8%EDklad.cz/"}));

TEST_F(GatewayTest, AVeryLongHomePageAddressIsWrittenWhole)
{
    // The quote comes last, so its %22 shows that the escaping reaches the end of an address of
    // over 100000 bytes.
    std::string address = "https://example.cz/" + std::string(100000, 'a') + "\"";
    site_home_page = address;
    std::string body = body_of("<!--BAR-->\n");
    EXPECT_EQ(title_link(body), address.substr(0, address.size() - 1) + "%22");
}

// The site's words act as a BARDEF line at the top of the page would: the
// page with the setting is that page, without the BARDEF line, without it.
struct BarWordsCase {
    std::string name;
    std::string setting;
    std::string page;
};

void PrintTo(const BarWordsCase &c, std::ostream *os) { *os << c.name; }

class SiteBarOptions : public GatewayTest, public ::testing::WithParamInterface<BarWordsCase> {};

TEST_P(SiteBarOptions, ActAsABardefAtTheTopOfEveryPage)
{
    const BarWordsCase &c = GetParam();
    const std::string bardef = "<!--BARDEF " + c.setting + "-->\n";
    query_string = "q=__CHARSET__";
    std::string as_bardef = body_of(bardef + c.page);
    // The BARDEF line is sent back unchanged, which lets the comparison below cut it off by its
    // length.
    ASSERT_EQ(as_bardef.substr(0, bardef.size()), bardef);
    // Taken before the setting is made, as the page without any site words.
    std::string plain = body_of(c.page);

    site_bar_options = c.setting;
    std::string with_setting = body_of(c.page);
    EXPECT_EQ(with_setting, as_bardef.substr(bardef.size()));
    // Without this check a case whose words had no effect would pass, both responses being equal
    // to the plain page.
    EXPECT_NE(with_setting, plain) << "the words change nothing in this case";
}

INSTANTIATE_TEST_SUITE_P(Cases, SiteBarOptions, ::testing::Values(
    BarWordsCase{"Utf8AndWhich", "UTF8 WHICH", "<!--BAR-->\nP\xf8\xedli\x9a\n"},
    BarWordsCase{"ThePagesOwnWordsComeLater", "UTF8 WHICH", "<!--BAR NOUTF8-->\n<!--BAR-->\n"},
    BarWordsCase{"AlwaysClosesAPageWithoutDirectives", "ALWAYS E", "P\xf8\xedli\x9a\n"},
    BarWordsCase{"OptionsPersistFromBarToBar", "SHORT SEP=|", "<!--BAR-->\n<!--BAR LONG-->\n<!--BAR-->\n"},
    BarWordsCase{"DefaultInAPageGoesBackToTheBuiltInOptions", "UTF8 NOTITLE", "<!--BAR-->\n<!--BAR DEFAULT-->\n"},
    BarWordsCase{"SpacesAndUnknownWordsAreSkipped", "  UTF8  bogus WHICH ", "<!--BAR-->\n"},
    BarWordsCase{"DefIsAnOrdinaryWord", "DEF NOBACK", "<!--BAR-->\n"}),
    [](const auto &info) { return info.param.name; });

TEST_F(GatewayTest, NoBarWordsLeaveEveryByte)
{
    const std::string page = "<!--BAR-->\nP\xf8\xedli\x9a\n<!--BARDEF ALWAYS-->\n";
    std::string plain = body_of(page);
    site_bar_options = "";
    EXPECT_EQ(body_of(page), plain);
}

// The order matters: the request with the words runs first, so anything left over from it would
// show in the second bar.
TEST_F(GatewayTest, TheSitesBarWordsReachNoLaterRequest)
{
    site_bar_options = "UTF8 WHICH ALWAYS E SHORT NOTITLE NOBACK SEP=;";
    std::string changed = body_of("<!--BAR-->\n");
    site_bar_options = "";
    std::string plain = body_of("<!--BAR-->\n");
    EXPECT_NE(changed, plain);
    EXPECT_EQ(plain, default_bar("/cgi-bin", "/page.html") + "\n");
}

}  // namespace
