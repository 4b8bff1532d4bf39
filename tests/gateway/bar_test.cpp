/*
 * Serves small pages through the gateway fixture and compares the bar of links written in place of
 * a directive, byte for byte or by the links it must hold. A test sets the fixture's request
 * fields, such as the script name, path and query, and then asks for the page, so every field has
 * to be set before the call that serves it. The cases go from the bar's layout and options,
 * through how each link's script name is derived and its path and query escaped, to a bar placed
 * on top by a setting instead of a directive.
 */
#include "gateway/gateway.h"

#include "gateway/gateway_fixture.h"

#include "support/case_printing.h"
#include "gateway/bar.h"

namespace {

// What a bar begins with unless NOTITLE is given. The tests put it before the expected links, so a
// change of the title is made here once for each language.
const std::string czech_title = "<HR><EM><A HREF=" + std::string(home_page_url) +
                                ">Tessaline</A></EM> - <B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n";
const std::string english_title = "<HR><EM><A HREF=" + std::string(home_page_url) +
                                  ">Tessaline</A></EM> - <B>select encoding of czech characters:</B> <BR>\n";

TEST_F(GatewayTest, TheDefaultBarLinksThePageThroughEveryGateway)
{
    // The separator, with a space on either side, follows each link but the last. After Mac its
    // place stays empty, which is why two spaces stand there before the line end.
    EXPECT_EQ(body_of("<!--BAR-->", "/docs/a.html"),
              czech_title +
              "<A HREF=/cgi-bin/toASCII.exe/docs/a.html>ASCII</A> = \n"
              "<A HREF=/cgi-bin/to88591.exe/docs/a.html>ISO-8859-1</A> = \n"
              "<A HREF=/cgi-bin/to88592.exe/docs/a.html>ISO-8859-2</A> = \n"
              "<A HREF=/cgi-bin/toCP1250.exe/docs/a.html>MS Win</A> = \n"
              "<A HREF=/cgi-bin/toKEYBCS2.exe/docs/a.html>Kam</A> = \n"
              "<A HREF=/cgi-bin/toCP852.exe/docs/a.html>PC Latin2</A> = \n"
              "<A HREF=/cgi-bin/toKOI8CS.exe/docs/a.html>KOI8-CS</A> = \n"
              "<A HREF=/cgi-bin/toMAC.exe/docs/a.html>Mac</A>  \n"
              "<HR>");
}

TEST_F(GatewayTest, OptionsShapeTheBarOfTheirOwnDirective)
{
    // The query string has to come back on every link, so that a reader who changes the encoding
    // keeps it.
    query_string = "x=1";
    // NOBACK drops the closing rule, so the bar ends with the whichcode link. That link has the
    // separator before it, not after, and the last line end is the page's own, after the
    // directive.
    EXPECT_EQ(body_of("<!--BAR SHORT WHICH E NOBACK SEP=|-->\n", "/a.html"),
              english_title +
              "<A HREF=/cgi-bin/toASCII.exe/a.html?x=1>asc</A> | \n"
              "<A HREF=/cgi-bin/to88591.exe/a.html?x=1>il1</A> | \n"
              "<A HREF=/cgi-bin/to88592.exe/a.html?x=1>il2</A> | \n"
              "<A HREF=/cgi-bin/toCP1250.exe/a.html?x=1>win</A> | \n"
              "<A HREF=/cgi-bin/toKEYBCS2.exe/a.html?x=1>kam</A> | \n"
              "<A HREF=/cgi-bin/toCP852.exe/a.html?x=1>pc2</A> | \n"
              "<A HREF=/cgi-bin/toKOI8CS.exe/a.html?x=1>koi</A> | \n"
              "<A HREF=/cgi-bin/toMAC.exe/a.html?x=1>mac</A>  \n"
              "| <A HREF=/cgi-bin/towhichcode.exe/a.html?x=1>whichcode</A>\n"
              "\n");
}

TEST_F(GatewayTest, WithoutTitleAndRuleTheBarIsJustItsLinks)
{
    // With no path info the links end at the script name, while the translated path still names
    // the file to read. The test sets both itself and calls serve, so the expected text includes
    // the header.
    path_info = "";
    path_translated = root + "/a.html";
    // SEP= with nothing after it gives an empty separator: the two spaces around it remain after
    // every link, the same as after the last one.
    put("/a.html", "<!--BAR NOTITLE NOBACK SEP=-->");
    std::string body = serve();
    EXPECT_EQ(body, "Content-Type: text/html\n\n"
                    "<A HREF=/cgi-bin/toASCII.exe>ASCII</A>  \n"
                    "<A HREF=/cgi-bin/to88591.exe>ISO-8859-1</A>  \n"
                    "<A HREF=/cgi-bin/to88592.exe>ISO-8859-2</A>  \n"
                    "<A HREF=/cgi-bin/toCP1250.exe>MS Win</A>  \n"
                    "<A HREF=/cgi-bin/toKEYBCS2.exe>Kam</A>  \n"
                    "<A HREF=/cgi-bin/toCP852.exe>PC Latin2</A>  \n"
                    "<A HREF=/cgi-bin/toKOI8CS.exe>KOI8-CS</A>  \n"
                    "<A HREF=/cgi-bin/toMAC.exe>Mac</A>  \n");
}

// One script name and the links a page served under it has to carry. The first and last links are
// enough to show where the renaming starts and where it ends.
struct ScriptLinkCase {
    std::string script_name;
    std::string first_link;   // the ASCII link
    std::string last_link;    // the Macintosh link
    std::string which_link;
};

void PrintTo(const ScriptLinkCase &c, std::ostream *os) { *os << shown(c.script_name); }

class BarScriptNames : public GatewayTest, public ::testing::WithParamInterface<ScriptLinkCase> {};

// Each link is searched for together with the < after its label, so a longer label cannot match by
// its beginning.
TEST_P(BarScriptNames, RenameTheCodeAsTheScriptSpellsIt)
{
    script_name = GetParam().script_name;
    std::string body = body_of("<!--BAR WHICH-->\n", "/a.html");
    EXPECT_NE(body.find("<A HREF=" + GetParam().first_link + "/a.html>ASCII<"), std::string::npos) << body;
    EXPECT_NE(body.find("<A HREF=" + GetParam().last_link + "/a.html>Mac<"), std::string::npos) << body;
    EXPECT_NE(body.find("<A HREF=" + GetParam().which_link + "/a.html>whichcode<"), std::string::npos) << body;
}

// The first three rows show that an alias, a lower-case code and the exact code all lead to the
// same links.
INSTANTIATE_TEST_SUITE_P(Cases, BarScriptNames, ::testing::Values(
    ScriptLinkCase{"/cgi-bin/toil2.exe", "/cgi-bin/toASCII.exe", "/cgi-bin/toMAC.exe", "/cgi-bin/towhichcode.exe"},
    ScriptLinkCase{"/cgi-bin/tocp1250.exe", "/cgi-bin/toASCII.exe", "/cgi-bin/toMAC.exe", "/cgi-bin/towhichcode.exe"},
    ScriptLinkCase{"/cgi-bin/toASCII.exe", "/cgi-bin/toASCII.exe", "/cgi-bin/toMAC.exe", "/cgi-bin/towhichcode.exe"},
    // ASCII named otherwise is not renamed, and holds no code name to rename later.
    ScriptLinkCase{"/cgi-bin/toASC.exe", "/cgi-bin/toASC.exe", "/cgi-bin/toASC.exe", "/cgi-bin/toASC.exe"},
    ScriptLinkCase{"/cgi-bin/toascii.exe", "/cgi-bin/toascii.exe", "/cgi-bin/toascii.exe", "/cgi-bin/toascii.exe"},
    // The code is renamed wherever it stands in the script path.
    ScriptLinkCase{"/88592/to88592.exe", "/ASCII/toASCII.exe", "/MAC/toMAC.exe", "/whichcode/towhichcode.exe"}));

TEST_F(GatewayTest, OptionsPersistIntoTheBarAfterTheLastLine)
{
    // E and SHORT come from the first directive and ALWAYS from the second, yet the bar after the
    // last line shows all three: a BAR directive's options stay in force for later bars.
    std::string body = body_of("<!--BAR E SHORT-->\n<!--BARDEF ALWAYS-->\nend\n", "/a.html");
    std::size_t end = body.find("end\n");
    ASSERT_NE(end, std::string::npos);
    // Skips the four bytes of "end" and its line end, leaving only what was added after the page's
    // last line.
    std::string always = body.substr(end + 4);
    EXPECT_EQ(always.substr(0, english_title.size()), english_title);
    EXPECT_NE(always.find(">asc</A>"), std::string::npos);
    // NOBAR cancels the ALWAYS before it, so no bar is added, and the page comes back as it was,
    // its BARDEF lines included.
    EXPECT_EQ(body_of("<!--BARDEF ALWAYS-->\n<!--BARDEF NOBAR-->\nend\n"), "<!--BARDEF ALWAYS-->\n<!--BARDEF NOBAR-->\nend\n");
}

TEST_F(GatewayTest, BarLinksCannotCarryMarkupOrNewAttributes)
{
    // The same text is the request's path and the file's name, so the page is found although its
    // name holds quotes, brackets and a space.
    path_info = "/x\"><script>alert(1)</script> a='b'`.html";
    query_string = "q=\"><b>&r=' x\t";
    put(path_info, "<!--BAR-->\n");
    std::string body = serve();
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    // Link values are written without quotes, so a space or a > would end them. In the path \"
    // becomes %22, a space %20 and ` %60, while parentheses and = stay; in the query the tab
    // becomes %09, but & and = stay because they divide its fields.
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/x%22%3E%3Cscript%3Ealert(1)%3C/script%3E%20a=%27b%27%60.html"
                        "?q=%22%3E%3Cb%3E&r=%27%20x%09>ASCII</A>"), std::string::npos) << body;
}

TEST_F(GatewayTest, BarLinksEscapeWhatWouldChangeTheResourceInThePathOnly)
{
    // In a path ? would start the query, # a fragment and % an escape, so they become %3F, %23 and
    // %25, and the backslash %5C. The query holds the same characters and must come back
    // unchanged: escaping the % of its %3F again would alter its value.
    path_info = "/a?b#c%d\\e.html";
    query_string = "x=%3F?#\\";
    put(path_info, "<!--BAR-->\n");
    std::string body = serve();
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/a%3Fb%23c%25d%5Ce.html?x=%3F?#\\>ASCII</A>"),
              std::string::npos) << body;
}

TEST_F(GatewayTest, BarLinksEscapeWhatTheirLinesConversionWouldMakeASpace)
{
    // CP1250 84 („) has no ISO-8859-2 letter and would become a space that
    // ends the attribute. The query was converted once already: its Š is A9,
    // which the line's conversion would blank too.
    path_info = "/\x84" "onmouseover=alert(1)/\xe8.html";
    // In CP1250 this byte is Š; the links carry it as %A9 or A9, the same letter in ISO-8859-2.
    query_string = "q=\x8a";
    // The page gets two bars: one inside a converted line and one, from ALWAYS, after the last
    // line. They are expected to differ only in which bytes are escaped.
    put(path_info, "<!--BAR-->\n<!--BARDEF ALWAYS-->\n");
    std::string body = serve();
    // E8 is č in both encodings, so it passes through the conversion and needs no escape, unlike
    // 84 and A9.
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/%84onmouseover=alert(1)/\xe8.html?q=%A9>"), std::string::npos)
        << body;
    // The bar after the last line is not converted, so its bytes stay.
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/\x84onmouseover=alert(1)/\xe8.html?q=\xa9>"),
              std::string::npos) << body;
}

TEST_F(GatewayTest, ABarInAnUnconvertedLineKeepsItsBytes)
{
    // After NOCODE the lines are no longer converted, so 84 cannot turn into a space and is left
    // as a plain byte.
    path_info = "/\x84.html";
    put(path_info, "<!--NOCODE-->\n<!--BAR-->\n");
    EXPECT_NE(serve().find("<A HREF=/cgi-bin/toASCII.exe/\x84.html>"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(GatewayTest, TheUtf8OptionAddsAUtf8LinkAfterMacAndTheWhichcodeLinkFollowsIt)
{
    // Ends with a single space after the Mac link, so that each expectation can add what follows:
    // the separator when a UTF-8 link comes next, or the second space and the line end when Mac is
    // last.
    const std::string eight =
        "<A HREF=/cgi-bin/toASCII.exe/a.html>ASCII</A> = \n"
        "<A HREF=/cgi-bin/to88591.exe/a.html>ISO-8859-1</A> = \n"
        "<A HREF=/cgi-bin/to88592.exe/a.html>ISO-8859-2</A> = \n"
        "<A HREF=/cgi-bin/toCP1250.exe/a.html>MS Win</A> = \n"
        "<A HREF=/cgi-bin/toKEYBCS2.exe/a.html>Kam</A> = \n"
        "<A HREF=/cgi-bin/toCP852.exe/a.html>PC Latin2</A> = \n"
        "<A HREF=/cgi-bin/toKOI8CS.exe/a.html>KOI8-CS</A> = \n"
        "<A HREF=/cgi-bin/toMAC.exe/a.html>Mac</A> ";
    EXPECT_EQ(body_of("<!--BAR UTF8 WHICH NOTITLE NOBACK-->\n", "/a.html"),
              eight + "= \n"
              "<A HREF=/cgi-bin/toUTF8.exe/a.html>UTF-8</A>  \n"
              "= <A HREF=/cgi-bin/towhichcode.exe/a.html>whichcode</A>\n"
              "\n");
    // With short labels the link is called utf. It is now the last one, so the empty separator
    // place moves from Mac to it.
    std::string short_labels = body_of("<!--BAR UTF8 SHORT-->\n", "/a.html");
    EXPECT_NE(short_labels.find(">mac</A> = \n<A HREF=/cgi-bin/toUTF8.exe/a.html>utf</A>  \n<HR>"), std::string::npos)
        << short_labels;
    // Undone by NOUTF8 and by DEFAULT: eight links again.
    for (const char *undo : {"NOUTF8", "DEFAULT"}) {
        // UTF8 is set by the first line and must still be in force on the second, where the word
        // under test undoes it.
        std::string body = body_of("<!--BARDEF UTF8-->\n<!--BAR " + std::string(undo) + " NOTITLE NOBACK-->\n", "/a.html");
        // The first output line is the BARDEF directive, which stays in the page, so the
        // comparison starts after its line end. The two line ends expected are the Mac link's and
        // the page's own.
        EXPECT_EQ(body.substr(body.find('\n') + 1), eight + " \n\n") << undo;
    }
}

// Like the script name cases above, with the UTF-8 link between the first link and the whichcode
// one.
struct Utf8LinkCase {
    std::string script_name;
    std::string first_link;  // the ASCII link
    std::string utf8_link;
    std::string which_link;
};

class Utf8BarScriptNames : public GatewayTest, public ::testing::WithParamInterface<Utf8LinkCase> {};

TEST_P(Utf8BarScriptNames, RenameMacIntoUtf8AndUtf8IntoWhichcode)
{
    script_name = GetParam().script_name;
    // A page served as UTF-8 names its charset in the header, so the fixture has to expect another
    // header for those scripts.
    if (GetParam().script_name.find("UTF8") != std::string::npos)
        expected_header = "Content-Type: text/html; charset=UTF-8\n\n";
    std::string body = body_of("<!--BAR UTF8 WHICH-->\n", "/a.html");
    EXPECT_NE(body.find("<A HREF=" + GetParam().first_link + "/a.html>ASCII<"), std::string::npos) << body;
    EXPECT_NE(body.find("<A HREF=" + GetParam().utf8_link + "/a.html>UTF-8<"), std::string::npos) << body;
    EXPECT_NE(body.find("<A HREF=" + GetParam().which_link + "/a.html>whichcode<"), std::string::npos) << body;
}

// The last two rows have the code in the folder too: /MAC/toMAC.exe becomes /UTF8/toUTF8.exe, and
// both places change again for whichcode. A rename that touched only the file name would fail
// here.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8BarScriptNames, ::testing::Values(
    Utf8LinkCase{"/cgi-bin/to88592.exe", "/cgi-bin/toASCII.exe", "/cgi-bin/toUTF8.exe", "/cgi-bin/towhichcode.exe"},
    Utf8LinkCase{"/cgi-bin/toUTF8.exe", "/cgi-bin/toASCII.exe", "/cgi-bin/toUTF8.exe", "/cgi-bin/towhichcode.exe"},
    Utf8LinkCase{"/UTF8/toUTF8.exe", "/ASCII/toASCII.exe", "/UTF8/toUTF8.exe", "/whichcode/towhichcode.exe"},
    Utf8LinkCase{"/MAC/toMAC.exe", "/ASCII/toASCII.exe", "/UTF8/toUTF8.exe", "/whichcode/towhichcode.exe"}));

}  // namespace

// --- the bar on top ---

// Where the bar goes in a case's page; a page without it gets none.
const std::string bar_mark = "{BAR}";

// A row without a mark states that its page gets no bar at all. The path matters by its ending,
// since a .txt page is served as plain text.
struct TopCase {
    const char *name;
    std::string page;  // the page as the site has it, bar_mark where the bar on top goes
    std::string path = "/p.html";
    bool        keep_links = false;
};

void PrintTo(const TopCase &c, std::ostream *os) { *os << c.name; }

// Replaces the first mark only and returns a page without one unchanged, so a page should hold one
// mark at most.
std::string with_mark_as(std::string page, const std::string &text)
{
    if (std::size_t at = page.find(bar_mark); at != std::string::npos)
        page.replace(at, bar_mark.size(), text);
    return page;
}

class BarOnTop : public GatewayTest, public ::testing::WithParamInterface<TopCase> {};

// With TESSALINE_BAR_PLACE=top the page is sent as if a BAR directive stood
// where its body begins.
TEST_P(BarOnTop, IsTheBarADirectiveWouldWriteWhereTheBodyBegins)
{
    const TopCase &c = GetParam();
    keep_links = c.keep_links;
    if (c.path.ends_with(".txt"))
        expected_header = "Content-Type: text/plain\n\n";
    // Served before the setting is changed: the directive's own output is the reference. With the
    // bar already on top, this page would be served under the setting that is being tested.
    const std::string wanted = body_of(with_mark_as(c.page, "<!--BAR-->"), c.path);
    bar_place = "top";
    // The same page without its mark. For a row that has none, both texts are the plain page, so
    // equality means that the setting added nothing.
    EXPECT_EQ(body_of(with_mark_as(c.page, ""), c.path), wanted);
}

// Sixty meta lines of 68 or 69 bytes make a head of a little over 4 KiB, so the body tag comes
// late in the page.
const std::string long_head = [] {
    std::string head = "<html><head>\n";
    for (int i = 0; i < 60; ++i)
        head += "<meta name=\"k" + std::to_string(i) + "\" content=\"" + std::string(40, 'x') + "\">\n";
    return head + "<style>p{}</style></head>\n";
}();

// The rows cover where a body begins: after a body tag, though not one inside a title, script or
// comment, and not at a > inside a quoted value; else before the first tag or text of the content.
// The bytes 8A and 9A make the comparison cover the conversion of the text after the bar as well.
INSTANTIATE_TEST_SUITE_P(Cases, BarOnTop, ::testing::Values(
    TopCase{"after_the_body_tag", "<html><head><title>T</title></head><body>{BAR}\n<p>\x8a</p>\n"},
    TopCase{"after_a_body_tag_whose_value_holds_a_bracket", "<body onload=\"a>b\" class=x>{BAR}\x8a\n"},
    TopCase{"not_after_a_body_in_script_comment_or_title",
            "<head><title><body></title><script>'<body>'</script>\n<!--<body>-->\n</head><BODY>{BAR}\x9a\n"},
    TopCase{"before_the_first_tag_of_a_page_without_a_body", "<!DOCTYPE html>\n<meta charset=x>\n{BAR}<p>\x8a\n"},
    TopCase{"before_the_first_text", "<!-- c -->\n  {BAR}Plain \x8a text\n"},
    TopCase{"at_the_start_of_a_page_of_text_alone", "{BAR}Plain \x8a text\n"},
    TopCase{"none_in_a_page_of_frames",
            "<html><head><title>F</title></head><frameset cols=\"50%,50%\"><frame src=a.html></frameset>\n"},
    TopCase{"none_in_a_plain_text_document", "<body>\x8a\n", "/p.txt"},
    TopCase{"after_a_body_past_a_long_head", long_head + "<body>{BAR}\x8a\n"},
    TopCase{"after_the_body_with_its_links_kept", "<body>{BAR}<a href=/a.html>\x8a</a>\n", "/p.html", true},
    TopCase{"with_its_links_kept_and_directives_after_it",
            "<head>\n<!--BARDEF SHORT-->\n</head><body>{BAR}<a href=/a.html>\x8a</a>\n<!--NOCODE-->\x8a\n"
            "<!--CODE-->__CHARSET__ <a href=/b.html>\x9a</a>\n",
            "/p.html", true}));

// The options the bar on top is written with are those set before it: the
// site's, then a BARDEF's in the head.
TEST_F(GatewayTest, TheBarOnTopTakesTheOptionsSetBeforeIt)
{
    // The site's options apply first and the BARDEF adds to them, so the bar should have the UTF-8
    // link, short labels and the whichcode link.
    site_bar_options = "UTF8";
    const std::string page = "<head>\n<!--BARDEF SHORT WHICH-->\n</head><body>{BAR}\x8a\n";
    const std::string wanted = body_of(with_mark_as(page, "<!--BAR-->"));
    bar_place = "top";
    EXPECT_EQ(body_of(with_mark_as(page, "")), wanted);
    // Equality alone would also hold if both pages had lost the options, so the reference page is
    // checked for them.
    EXPECT_NE(wanted.find(">whichcode</A>"), std::string::npos);
    EXPECT_NE(wanted.find("toUTF8.exe"), std::string::npos);
}
