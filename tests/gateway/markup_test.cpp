// Real sites as they are: the site's source encoding, the page's own
// declaration deciding it, declarations that follow the conversion, forms
// that post in the site's encoding and links that stay in the gateway; the
// same bytes for any split of the document; and nothing changed without the
// settings.
#include "gateway/markup.h"

#include <random>
#include <string>
#include <vector>

#include "encodings/translation.h"
#include "encodings/utf8.h"
#include "gateway/document.h"
#include "gateway/document_feed.h"
#include "gateway/gateway.h"
#include "gateway/gateway_fixture.h"
#include "request/output.h"
#include "request/request.h"

namespace {

const std::string bom = "\xEF\xBB\xBF";

class Markup : public GatewayTest {
protected:
    // The body of the response for a document with this content, whatever its header.
    std::string served(const std::string &content, const std::string &path = "/page.html")
    {
        put(path, content);
        path_info = path;
        std::string response = serve();
        return response.substr(response.find("\n\n") + 2);
    }

    // The body for the document fed in buffers of the given sizes (cycled);
    // a size of 0 stands for a random one up to 5000.
    std::string fed(const std::string &document, const std::vector<std::size_t> &sizes)
    {
        TestExchange t;
        Exchange &x = t.x;
        for (const RequestEnvText &text : request_env_texts)
            x.request.*text.field = "";
        x.request.script_name = script_name;
        x.request.path_info = path_info;
        x.request.server_name = server_name;
        x.request.server_port = server_port;
        x.settings.charset_label = charset_label;
        if (!source_charset.empty())
            set_setting(x.settings, *setting_named("TESSALINE_SOURCE_CHARSET"), source_charset);
        x.settings.source_declared = source_declared;
        x.settings.form_charset = form_charset;
        x.settings.keep_links = keep_links;
        EXPECT_TRUE(set_up_gateway(x));
        start_markup(x.gateway.markup, document_markup(x, *find_extension("html")));
        start_document(x);
        std::mt19937 random(static_cast<unsigned>(document.size()));
        std::size_t at = 0;
        for (std::size_t i = 0; at < document.size(); ++i) {
            std::size_t size = sizes[i % sizes.size()];
            if (size == 0)
                size = 1 + random() % 5000;
            size = std::min(size, document.size() - at);
            feed_document(x, std::string_view(document).substr(at, size));
            at += size;
        }
        finish_document(x);
        output_flush(x.out);
        return t.response;
    }

    void all_settings_on()
    {
        charset_label = true;
        source_declared = true;
        form_charset = true;
        keep_links = true;
    }
};

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// --- the site's source encoding ---

struct SourceCase {
    const char *name;
    std::string setting;   // TESSALINE_SOURCE_CHARSET
    std::string document;  // "Š" in the encoding the setting is to name
};

void PrintTo(const SourceCase &c, std::ostream *os) { *os << c.name; }

class SiteSource : public Markup, public ::testing::WithParamInterface<SourceCase> {};

// Through the CP1250 gateway, "Š" is the byte 8A whenever the document was
// read in the encoding it is written in.
TEST_P(SiteSource, IsTheDocumentsEncodingWherePagesDoNotSay)
{
    script_name = "/cgi-bin/toCP1250.exe";
    source_charset = GetParam().setting;
    EXPECT_EQ(served(GetParam().document + "\n"), "\x8a\n");
}

INSTANTIATE_TEST_SUITE_P(Names, SiteSource, ::testing::Values(
    SourceCase{"unset_is_cp1250", "", "\x8a"},
    SourceCase{"code_name", "88592", "\xa9"},
    SourceCase{"display_name", "ISO-8859-2", "\xa9"},
    SourceCase{"utf8", "UTF-8", "\xc5\xa0"},
    SourceCase{"kamenicky", "KEYBCS2", "\x9b"},
    SourceCase{"latin2_is_iso_8859_2_as_for_iconv_and_the_web", "Latin2", "\xa9"},
    SourceCase{"a_web_label", "x-cp1250", "\x8a"},
    SourceCase{"white_space_around_dropped", " 88592\t", "\xa9"},
    SourceCase{"windows_1252", "windows-1252", "\x8a"},
    SourceCase{"unknown_is_cp1250", "latin-2", "\x8a"},
    SourceCase{"a_registry_name_the_web_gives_another_encoding_is_unknown", "Macintosh", "\x8a"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Markup, MycharsetStillChangesTheSourceFromItsLine)
{
    script_name = "/cgi-bin/toCP1250.exe";
    source_charset = "88592";
    EXPECT_EQ(served("\xa9\n<!--MYCHARSET=CP1250-->\x8a\n"), "\x8a\n<!--MYCHARSET=CP1250-->\x8a\n");
}

TEST_F(Markup, TheSitesSourceConvertsTheQueryCarriedOn)
{
    script_name = "/cgi-bin/toCP1250.exe";
    query_string = "q=\xa9";
    path_info = "/a.gif";
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: http://www.example.cz:80/a.gif?q=\xa9\n\n");
    source_charset = "88592";
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: http://www.example.cz:80/a.gif?q=\x8a\n\n");
}

// --- the page's own declaration ---

struct DeclaredCase {
    const char *name;
    std::string site;      // TESSALINE_SOURCE_CHARSET
    std::string document;
    std::string body;      // through toCP1250.exe, declarations left as they are
};

void PrintTo(const DeclaredCase &c, std::ostream *os) { *os << c.name; }

class DeclaredSource : public Markup, public ::testing::WithParamInterface<DeclaredCase> {};

TEST_P(DeclaredSource, DecidesTheSourceBeforeAnythingIsSent)
{
    script_name = "/cgi-bin/toCP1250.exe";
    source_declared = true;
    source_charset = GetParam().site;
    EXPECT_EQ(served(GetParam().document), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Declarations, DeclaredSource, ::testing::Values(
    DeclaredCase{"meta_charset", "", "<meta charset=iso-8859-2>\xa9", "<meta charset=iso-8859-2>\x8a"},
    DeclaredCase{"http_equiv", "", "<META HTTP-EQUIV='content-type' CONTENT='text/html; charset=utf-8'>\xc5\xa0",
                 "<META HTTP-EQUIV='content-type' CONTENT='text/html; charset=utf-8'>\x8a"},
    DeclaredCase{"xml", "", "<?xml version='1.0' encoding='latin2'?>\xa9", "<?xml version='1.0' encoding='latin2'?>\x8a"},
    // Without the label, the mark is read as any UTF-8 character outside the letters.
    DeclaredCase{"byte_order_mark", "88592", bom + "\xc5\xa0", " \x8a"},
    DeclaredCase{"the_declaration_wins_over_the_site", "UTF-8", "<meta charset=windows-1250>\x8a",
                 "<meta charset=windows-1250>\x8a"},
    DeclaredCase{"an_unknown_name_leaves_the_sites", "88592", "<meta charset=x-unknown>\xa9",
                 "<meta charset=x-unknown>\x8a"},
    DeclaredCase{"no_declaration_leaves_the_sites", "88592", "<p>\xa9", "<p>\x8a"},
    DeclaredCase{"a_declaration_deep_in_the_page_is_not_read", "", std::string(1100, ' ') +
                 "<meta charset=iso-8859-2>\x8a", std::string(1100, ' ') + "<meta charset=iso-8859-2>\x8a"},
    DeclaredCase{"mycharset_changes_it_from_its_line", "", "<meta charset=utf-8>\xc5\xa0\n<!--MYCHARSET=88592-->\xa9",
                 "<meta charset=utf-8>\x8a\n<!--MYCHARSET=88592-->\x8a"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Markup, WithoutTheSettingThePagesDeclarationDecidesNothing)
{
    script_name = "/cgi-bin/toCP1250.exe";
    EXPECT_EQ(served("<meta charset=iso-8859-2>\xa9"), "<meta charset=iso-8859-2>\xa9");
}

TEST_F(Markup, PlainTextIsDeclaredOnlyByItsByteOrderMark)
{
    script_name = "/cgi-bin/toCP1250.exe";
    source_declared = true;
    EXPECT_EQ(served("<meta charset=iso-8859-2>\xa9", "/notes.txt"), "<meta charset=iso-8859-2>\xa9");
    EXPECT_EQ(served(bom + "\xc5\xa0", "/notes.txt"), " \x8a");
}

// A document whose declaration lies at the end of its first 1024 bytes, and
// one whose declaration the 1024th byte cuts, fed in two buffers split at
// every byte of the head, and in buffers of every small size.
TEST_F(Markup, EverySplitOfTheFirst1024BytesGivesTheSameBytes)
{
    all_settings_on();
    script_name = "/cgi-bin/toUTF8.exe";
    const std::string meta = "<meta http-equiv=content-type content=\"text/html; charset=iso-8859-2\">";
    for (std::size_t meta_at : {1024 - meta.size(), 1024 - meta.size() + 1}) {
        std::string document = "<html><head>";
        while (document.size() < meta_at)
            document += document.size() % 97 == 0 ? '\n' : 'x';
        document += meta + "\n\xa9\xe8 <form action=/a.html></form>\n" + std::string(3000, 'y') + "\xa9\n";
        std::string whole = served(document);
        bool declared = meta_at + meta.size() <= 1024;
        ASSERT_EQ(whole.find("charset=UTF-8\">") != std::string::npos, declared);
        ASSERT_EQ(whole.find("\n\xc5\xa0\xc4\x8d ") != std::string::npos, declared);  // "Šč" read as ISO-8859-2
        for (std::size_t split = 0; split <= 1100; ++split)
            ASSERT_EQ(fed(document, {split, document.size()}), whole) << "split at " << split;
        for (std::size_t size = 1; size <= 40; ++size)
            ASSERT_EQ(fed(document, {size}), whole) << "buffers of " << size;
    }
}

// --- declarations that follow the conversion ---

const std::string declared_page =
    "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n"
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">\n"
    "<meta charset='windows-1250' name=x>\n</head><body>P\xf8\xedli\x9a</body></html>\n";

struct FollowCase {
    const char *name;
    std::string gateway;
    bool        label;  // TESSALINE_CHARSET_LABEL
    std::string declared_as;  // the name each declaration then gives; empty: left as written
};

void PrintTo(const FollowCase &c, std::ostream *os) { *os << c.name; }

class FollowingDeclarations : public Markup, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(FollowingDeclarations, NameTheEncodingTheLabelNames)
{
    const FollowCase &c = GetParam();
    script_name = "/cgi-bin/" + c.gateway;
    charset_label = c.label;
    std::string body = served(declared_page);
    // Every byte but the names is as the conversion alone makes it.
    std::string renamed = replaced(declared_page, "windows-1250", c.declared_as.empty() ? "windows-1250" : c.declared_as);
    charset_label = false;
    source_charset = "";
    EXPECT_EQ(body, served(renamed));
    std::size_t names = 0;
    std::string expected_name = c.declared_as.empty() ? "windows-1250" : c.declared_as;
    for (std::size_t at = body.find(expected_name); at != std::string::npos; at = body.find(expected_name, at + 1))
        ++names;
    EXPECT_EQ(names, 3u) << body;
}

INSTANTIATE_TEST_SUITE_P(Gateways, FollowingDeclarations, ::testing::Values(
    FollowCase{"ascii", "toASCII.exe", true, "US-ASCII"},
    FollowCase{"latin1", "to88591.exe", true, "ISO-8859-1"},
    FollowCase{"latin2", "to88592.exe", true, "ISO-8859-2"},
    FollowCase{"windows", "toCP1250.exe", true, "windows-1250"},
    FollowCase{"kamenicky_by_its_own_name", "toKEYBCS2.exe", true, "KEYBCS2"},
    FollowCase{"pc_latin2", "toCP852.exe", true, "IBM852"},
    FollowCase{"koi8_by_its_own_name", "toKOI8CS.exe", true, "KOI8-CS"},
    FollowCase{"mac", "toMAC.exe", true, "x-mac-ce"},
    FollowCase{"utf8_always", "toUTF8.exe", false, "UTF-8"},
    FollowCase{"without_the_label_as_written", "to88592.exe", false, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Markup, ThroughUtf8EveryOtherByteOfTheTagStaysAsItWas)
{
    script_name = "/cgi-bin/toUTF8.exe";
    EXPECT_EQ(served("<META  charset = \"  Windows-1250 \" / >\n<meta content=\"text/html;charset=cp1250;x\" "
                     "http-equiv=Content-Type>"),
              "<META  charset = \"  UTF-8 \" / >\n<meta content=\"text/html;charset=UTF-8;x\" http-equiv=Content-Type>");
}

TEST_F(Markup, OnlyTheDeclarationsOfTheFirst1024BytesFollow)
{
    script_name = "/cgi-bin/toUTF8.exe";
    std::string page = "<meta charset=cp1250>" + std::string(1100, ' ') + "<meta charset=cp1250>";
    EXPECT_EQ(served(page), "<meta charset=UTF-8>" + std::string(1100, ' ') + "<meta charset=cp1250>");
}

TEST_F(Markup, TheByteOrderMarkIsKeptForUtf8AndDroppedForOthers)
{
    source_charset = "UTF-8";
    const std::string page = bom + "<meta charset=utf-8>\xc5\xa0";
    script_name = "/cgi-bin/toUTF8.exe";
    EXPECT_EQ(served(page), bom + "<meta charset=UTF-8>\xc5\xa0");
    script_name = "/cgi-bin/toCP1250.exe";
    charset_label = true;
    EXPECT_EQ(served(page), "<meta charset=windows-1250>\x8a");
    charset_label = false;
    EXPECT_EQ(served(page), " <meta charset=utf-8>\x8a");
    // A page read as CP1250 has no byte order mark, only three letters.
    source_charset = "";
    charset_label = true;
    EXPECT_EQ(served(bom).size(), 3u);
}

TEST_F(Markup, APlaceholderForTheNameIsFilledInAsBefore)
{
    script_name = "/cgi-bin/toUTF8.exe";
    EXPECT_EQ(served("<meta charset=\"__CHARSET__\">"), "<meta charset=\"UTF8\">");
}

// A declared name that holds the placeholder is the author's own way to name
// the encoding: the placeholder is filled in, as everywhere else in a page,
// and the name is not replaced by the label's. Other names still are.
TEST_F(Markup, ADeclaredNameThatHoldsThePlaceholderIsFilledInNotReplaced)
{
    charset_label = true;
    script_name = "/cgi-bin/toCP1250.exe";
    source_charset = "UTF-8";
    EXPECT_EQ(served("<meta charset=utf__CHARSET__-8>\xc5\xa1\n"), "<meta charset=utfCP1250-8>\x9a\n");
    // The page a fuzzer found: zero bytes, a tab and a byte order mark, which
    // is no mark there but a character CP1250 has not, before the tag.
    const std::string before(47, '\0');
    EXPECT_EQ(served(before + "\t" + bom + "<meta charset=utf__CHARSET__-8>\xc5\xa1\n"),
              before + "\t <meta charset=utfCP1250-8>\x9a\n");
    EXPECT_EQ(served("<?xml version='1.0' encoding='x__CHARSET__'?><meta charset=utf-8>"),
              "<?xml version='1.0' encoding='xCP1250'?><meta charset=windows-1250>");
}

// --- forms ---

struct FormCase {
    const char *name;
    std::string document;
    std::string body;  // through to88592.exe
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

class Forms : public Markup, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Forms, PostInTheDocumentsSourceEncoding)
{
    form_charset = true;
    EXPECT_EQ(served(GetParam().document), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Tags, Forms, ::testing::Values(
    FormCase{"bare", "<form>", "<form accept-charset=\"windows-1250\">"},
    FormCase{"with_attributes_any_case", "<FORM Method=POST action=\"/x.cgi\">",
             "<FORM accept-charset=\"windows-1250\" Method=POST action=\"/x.cgi\">"},
    FormCase{"over_lines", "<form\nmethod=post\n>", "<form accept-charset=\"windows-1250\"\nmethod=post\n>"},
    FormCase{"self_closed", "<form/>", "<form accept-charset=\"windows-1250\"/>"},
    FormCase{"its_own_accept_charset_stays", "<form accept-charset=\"utf-8\">", "<form accept-charset=\"utf-8\">"},
    FormCase{"its_own_accept_charset_in_any_case", "<Form ACCEPT-CHARSET=x>", "<Form ACCEPT-CHARSET=x>"},
    FormCase{"a_value_that_only_says_it", "<form title=\"accept-charset=x\">",
             "<form accept-charset=\"windows-1250\" title=\"accept-charset=x\">"},
    FormCase{"not_a_form", "<formx><forms></form><xform>", "<formx><forms></form><xform>"},
    FormCase{"every_form", "<form><p><form>", "<form accept-charset=\"windows-1250\"><p><form accept-charset=\"windows-1250\">"},
    FormCase{"the_source_at_that_point", "<form>\n<!--MYCHARSET=88592--><form>\n<!--MYCHARSET=UTF-8-->\n<form>",
             "<form accept-charset=\"windows-1250\">\n<!--MYCHARSET=88592--><form accept-charset=\"ISO-8859-2\">\n"
             "<!--MYCHARSET=UTF-8-->\n<form accept-charset=\"UTF-8\">"},
    FormCase{"a_source_without_a_registered_name_gets_nothing", "<!--MYCHARSET=KEYBCS2-->\n<form>",
             "<!--MYCHARSET=KEYBCS2-->\n<form>"},
    FormCase{"in_a_part_not_converted", "<!--NOCODE--><form>", "<!--NOCODE--><form accept-charset=\"windows-1250\">"},
    FormCase{"cut_by_the_end_of_the_document", "<form method=post", "<form method=post"},
    FormCase{"longer_than_a_tag_is_read", "<form title=\"" + std::string(1100, 'x') + "\">",
             "<form title=\"" + std::string(1100, 'x') + "\">"}),
    [](const auto &info) { return std::string(info.param.name); });

// A quoted name runs to its closing quote, over any tag: the name is
// replaced whole, and a form within it gets nothing, since it is gone.
TEST_F(Markup, AFormInsideADeclaredNameIsReplacedWithIt)
{
    charset_label = true;
    form_charset = true;
    EXPECT_EQ(served("<meta http-equiv=content-type content='x; charset=\"a\n<form>\nb\"'><form>"),
              "<meta http-equiv=content-type content='x; charset=\"ISO-8859-2\"'><form accept-charset=\"windows-1250\">");
}

TEST_F(Markup, FormsOfPlainTextAreText)
{
    form_charset = true;
    EXPECT_EQ(served("<form>", "/notes.txt"), "<form>");
}

// --- links ---

struct LinkCase {
    const char *name;
    std::string value;     // the link as the page writes it
    std::string rewritten; // what it becomes; empty: left as it is
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class Links : public Markup, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Links, LeadIntoTheGatewayWhenTheyNameThisSitesPages)
{
    keep_links = true;
    server_name = "www.example.cz";
    server_port = "8080";
    const LinkCase &c = GetParam();
    std::string expected = c.rewritten.empty() ? c.value : c.rewritten;
    EXPECT_EQ(served("<a href=\"" + c.value + "\">x</a>"), "<a href=\"" + expected + "\">x</a>");
}

INSTANTIATE_TEST_SUITE_P(Values, Links, ::testing::Values(
    LinkCase{"page", "/clanky/zprava.html", "/cgi-bin/to88592.exe/clanky/zprava.html"},
    LinkCase{"htm_in_any_case", "/a.HTM", "/cgi-bin/to88592.exe/a.HTM"},
    LinkCase{"cz", "/a.cz", "/cgi-bin/to88592.exe/a.cz"},
    LinkCase{"txt", "/a.txt", "/cgi-bin/to88592.exe/a.txt"},
    LinkCase{"folder", "/clanky/", "/cgi-bin/to88592.exe/clanky/"},
    LinkCase{"root", "/", "/cgi-bin/to88592.exe/"},
    LinkCase{"query_and_fragment_kept", "/a.html?x=1&amp;y=2#k", "/cgi-bin/to88592.exe/a.html?x=1&amp;y=2#k"},
    LinkCase{"folder_and_fragment", "/a/#k", "/cgi-bin/to88592.exe/a/#k"},
    LinkCase{"picture", "/obr/a.gif", ""},
    LinkCase{"no_extension", "/a", ""},
    LinkCase{"another_extension_after", "/a.html.bak", ""},
    LinkCase{"extension_of_a_folder", "/a.html/b", ""},
    LinkCase{"type_only_in_the_query", "/a.gif?b.html", ""},
    LinkCase{"another_host", "//other.cz/a.html", ""},
    LinkCase{"the_gateways_folder", "/cgi-bin/to88591.exe/a.html", ""},
    LinkCase{"a_folder_that_begins_alike", "/cgi-binx/a.html", "/cgi-bin/to88592.exe/cgi-binx/a.html"},
    LinkCase{"this_server", "http://www.example.cz/a.html", "/cgi-bin/to88592.exe/a.html"},
    LinkCase{"this_server_in_any_case", "HTTP://WWW.Example.CZ/a/", "/cgi-bin/to88592.exe/a/"},
    LinkCase{"this_servers_port", "http://www.example.cz:8080/a.html?q", "/cgi-bin/to88592.exe/a.html?q"},
    LinkCase{"the_schemes_default_port", "http://www.example.cz:80/a.html", "/cgi-bin/to88592.exe/a.html"},
    LinkCase{"https", "https://www.example.cz/a.html", "/cgi-bin/to88592.exe/a.html"},
    LinkCase{"https_default_port", "https://www.example.cz:443/", "/cgi-bin/to88592.exe/"},
    LinkCase{"https_with_http_port", "https://www.example.cz:80/a.html", ""},
    LinkCase{"another_port", "http://www.example.cz:9/a.html", ""},
    LinkCase{"another_server", "http://www.example.com/a.html", ""},
    LinkCase{"a_server_whose_name_ends_alike", "http://xwww.example.cz/a.html", ""},
    LinkCase{"no_path", "http://www.example.cz", ""},
    LinkCase{"query_without_path", "http://www.example.cz?a.html", ""},
    LinkCase{"user_information", "http://me@www.example.cz/a.html", ""},
    LinkCase{"this_servers_gateway", "http://www.example.cz/cgi-bin/to88592.exe/a.html", ""},
    LinkCase{"another_scheme", "ftp://www.example.cz/a.html", ""},
    LinkCase{"relative", "a.html", ""},
    LinkCase{"relative_up", "../a.html", ""},
    LinkCase{"fragment", "#a.html", ""},
    LinkCase{"empty", "", ""},
    LinkCase{"space_first", " /a.html", ""},
    LinkCase{"high_bytes_in_the_path", "/\xe8l\xe1nky/", "/cgi-bin/to88592.exe/\xe8l\xe1nky/"}),
    [](const auto &info) { return std::string(info.param.name); });

struct LinkTagCase {
    const char *name;
    std::string document;
    std::string body;
};

void PrintTo(const LinkTagCase &c, std::ostream *os) { *os << c.name; }

class LinkTags : public Markup, public ::testing::WithParamInterface<LinkTagCase> {};

TEST_P(LinkTags, AreRewrittenInTheirLinkAttributeQuotedAnyWay)
{
    keep_links = true;
    EXPECT_EQ(served(GetParam().document), GetParam().body);
}

const std::string g = "/cgi-bin/to88592.exe";

INSTANTIATE_TEST_SUITE_P(Tags, LinkTags, ::testing::Values(
    LinkTagCase{"a_single_quotes", "<a href='/a.html'>", "<a href='" + g + "/a.html'>"},
    LinkTagCase{"a_unquoted", "<a href=/a.html>", "<a href=" + g + "/a.html>"},
    LinkTagCase{"a_spaced", "<A\n HREF = \"/a.html\" >", "<A\n HREF = \"" + g + "/a.html\" >"},
    LinkTagCase{"area", "<area shape=rect href=/a.html>", "<area shape=rect href=" + g + "/a.html>"},
    LinkTagCase{"link", "<link rel=next href=/b.html>", "<link rel=next href=" + g + "/b.html>"},
    LinkTagCase{"a_style_sheet_stays", "<link rel=stylesheet href=/s.css>", "<link rel=stylesheet href=/s.css>"},
    LinkTagCase{"form_action", "<form action=/a.html method=post>", "<form action=" + g + "/a.html method=post>"},
    LinkTagCase{"frame", "<frame src=\"/menu.htm\">", "<frame src=\"" + g + "/menu.htm\">"},
    LinkTagCase{"iframe", "<iframe src=/x/></iframe>", "<iframe src=" + g + "/x/></iframe>"},
    LinkTagCase{"a_picture_stays", "<img src=/a.html>", "<img src=/a.html>"},
    LinkTagCase{"a_src_of_a_link_stays", "<a src=/a.html>", "<a src=/a.html>"},
    LinkTagCase{"an_href_of_a_frame_stays", "<frame href=/a.html>", "<frame href=/a.html>"},
    LinkTagCase{"only_the_first_href", "<a href=/a.html href=/b.html>", "<a href=" + g + "/a.html href=/b.html>"},
    LinkTagCase{"an_end_tag_stays", "</a href=/a.html>", "</a href=/a.html>"},
    // A tag in another tag's value or in a comment is text, as for a browser.
    LinkTagCase{"in_another_tags_value", "<p title=\"<a href=/a.html>\">", "<p title=\"<a href=/a.html>\">"},
    LinkTagCase{"in_a_link_tags_own_value", "<a title=\"<a href=/a.html>\" href=/b/>",
                "<a title=\"<a href=/a.html>\" href=" + g + "/b/>"},
    LinkTagCase{"after_a_lone_less_than", "1 < 2 <a href=/a.html>", "1 < 2 <a href=" + g + "/a.html>"},
    LinkTagCase{"in_a_comment", "<!-- <a href=/a.html> -->", "<!-- <a href=/a.html> -->"},
    LinkTagCase{"cut_by_the_end_of_the_document", "<a href=/a.html", "<a href=/a.html"},
    LinkTagCase{"longer_than_a_tag_is_read", "<a href=/a.html title=\"" + std::string(1100, 'x') + "\">",
                "<a href=/a.html title=\"" + std::string(1100, 'x') + "\">"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Markup, TheGatewaysPathIsEscapedForTheAttribute)
{
    keep_links = true;
    script_name = "/cgi bin/\"a&b\"%/to88592.exe";
    EXPECT_EQ(served("<a href=/a.html>"), "<a href=/cgi%20bin/%22a%26b%22%25/to88592.exe/a.html>");
}

TEST_F(Markup, AGatewayWithoutAFolderOfItsOwnRewritesNothing)
{
    keep_links = true;
    for (const char *script : {"/to88592.exe", "to88592.exe"}) {
        script_name = script;
        EXPECT_EQ(served("<a href=/a.html>"), "<a href=/a.html>") << script;
    }
}

TEST_F(Markup, TheBarsOwnLinksAreNotRewritten)
{
    keep_links = true;
    form_charset = true;
    std::string with = served("<!--BAR-->\n<a href=/a.html>");
    keep_links = false;
    form_charset = false;
    std::string without = served("<!--BAR-->\n<a href=/a.html>");
    EXPECT_EQ(with, replaced(without, "<a href=/a.html>", "<a href=" + g + "/a.html>"));
}

TEST_F(Markup, ALinkThroughUtf8KeepsItsConvertedPath)
{
    keep_links = true;
    script_name = "/cgi-bin/toUTF8.exe";
    EXPECT_EQ(served("<a href=/\xe8l\xe1nky/>"), "<a href=/cgi-bin/toUTF8.exe/\xc4\x8dl\xc3\xa1nky/>");
}

// --- only the tags a browser reads ---

const std::string edited_form = "<form accept-charset=\"windows-1250\">";

// A form and a link inside markup that a browser reads as text, then a form
// that it reads as a start tag.
struct ContextCase {
    const char *name;
    std::string before;  // what opens the context
    std::string after;   // what closes it
};

void PrintTo(const ContextCase &c, std::ostream *os) { *os << c.name; }

class TextContexts : public Markup, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(TextContexts, HoldNoTagToEdit)
{
    form_charset = true;
    keep_links = true;
    const ContextCase &c = GetParam();
    const std::string inside = c.before + "<form><a href=/a.html>" + c.after;
    EXPECT_EQ(served(inside + "<form>"), inside + edited_form);
}

INSTANTIATE_TEST_SUITE_P(Markup, TextContexts, ::testing::Values(
    ContextCase{"comment", "<!-- ", " -->"},
    ContextCase{"comment_with_dashes", "<!-- a -- b - ", " -- c --->"},
    ContextCase{"comment_ended_by_bang", "<!-- ", " --!>"},
    ContextCase{"comment_opened_within", "<!-- <!-- ", " -->"},
    ContextCase{"double_quoted_value", "<p title=\"", "\">"},
    ContextCase{"single_quoted_value", "<p title='", "'>"},
    ContextCase{"value_after_spaces", "<p title = \n\"", "\">"},
    ContextCase{"end_tag_value", "</p title=\"", "\">"},
    ContextCase{"script", "<script>", "</script>"},
    ContextCase{"script_any_case", "<SCRIPT type=text/javascript>", "</sCrIpT >"},
    ContextCase{"script_escaped", "<script><!-- ", " --></script>"},
    ContextCase{"script_double_escaped", "<script><!-- document.write('<script>", "</script>'); --></script>"},
    ContextCase{"script_not_ended_by_a_longer_name", "<script>", "</scripts></script>"},
    ContextCase{"self_closed_script", "<script/>", "</script>"},
    ContextCase{"style", "<style>", "</style>"},
    ContextCase{"style_end_tag_cut_short", "<style></sty", "</style>"},
    ContextCase{"textarea", "<textarea name=t>", "</textarea>"},
    ContextCase{"title", "<title>", "</title>"},
    ContextCase{"title_not_ended_by_another_name", "<title></titles>", "</title>"},
    ContextCase{"title_end_tag_with_a_value", "<title>", "</title x=\"a>b\">"},
    ContextCase{"xmp", "<xmp>", "</xmp>"},
    ContextCase{"iframe", "<iframe src=/x.gif>", "</iframe>"},
    ContextCase{"noembed", "<noembed>", "</noembed>"},
    ContextCase{"noframes", "<noframes>", "</noframes>"},
    ContextCase{"noscript", "<noscript>", "</noscript>"},
    ContextCase{"tag_longer_than_a_tag_is_read", "<p title=\"" + std::string(1100, 'x'), "\">"},
    ContextCase{"link_tag_longer_than_a_tag_is_read", "<a href=/b.html title=\"" + std::string(1100, 'x'), "\">"}),
    [](const auto &info) { return std::string(info.param.name); });

struct MarkupCase {
    const char *name;
    std::string document;
    std::string body;  // through to88592.exe with forms posting in the source's encoding
};

void PrintTo(const MarkupCase &c, std::ostream *os) { *os << c.name; }

class BrowserMarkup : public Markup, public ::testing::WithParamInterface<MarkupCase> {};

TEST_P(BrowserMarkup, GetsAcceptCharsetOnlyOnRealFormTags)
{
    form_charset = true;
    EXPECT_EQ(served(GetParam().document), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Markup, BrowserMarkup, ::testing::Values(
    // The handler a quote would have made: the form is the title's text.
    MarkupCase{"in_another_tags_value", "<img src=\"/n.gif\" alt=\"x\" title=\"<form onerror=document.title=document.domain x\">",
               "<img src=\"/n.gif\" alt=\"x\" title=\"<form onerror=document.title=document.domain x\">"},
    MarkupCase{"in_an_unquoted_value", "<img alt=<form/onerror=x><form>", "<img alt=<form/onerror=x>" + edited_form},
    MarkupCase{"as_an_attribute_name", "<p <form><form>", "<p <form>" + edited_form},
    MarkupCase{"empty_comments_end_at_once", "<!--><form><!---><form>", "<!-->" + edited_form + "<!--->" + edited_form},
    MarkupCase{"after_a_comment_of_dashes", "<!----><form>", "<!---->" + edited_form},
    MarkupCase{"in_a_bogus_comment", "<!x <form><form>", "<!x <form>" + edited_form},
    MarkupCase{"in_a_processing_instruction", "<?php <form><form>", "<?php <form>" + edited_form},
    MarkupCase{"in_an_end_tag_without_a_name", "</ <form><form></><form>", "</ <form>" + edited_form + "</>" + edited_form},
    MarkupCase{"in_a_doctype", "<!DOCTYPE html \"<form>\"><form>", "<!DOCTYPE html \"<form>" + std::string("\">") + edited_form},
    MarkupCase{"in_plaintext", "<plaintext><form></plaintext><form>", "<plaintext><form></plaintext><form>"},
    MarkupCase{"lone_less_thans", "a < b <<form> <3 <form>", "a < b <" + edited_form + " <3 " + edited_form}),
    [](const auto &info) { return std::string(info.param.name); });

// A byte above 0x7F is read as what the conversion writes: CP1250's "Š"
// becomes "S" through ASCII, so "<Š" opens a tag there and not through
// ISO-8859-2; its no-break space becomes a space through ISO-8859-2, so the
// quote after "title=" opens a value there and not where the byte stays.
TEST_F(Markup, BytesAboveAsciiAreReadAsTheReaderGetsThem)
{
    form_charset = true;
    struct Case {
        const char *gateway;
        std::string document;
        std::string body;
    };
    for (const Case &c : {
             Case{"toASCII.exe", "<\x8a title=\"<form>\"><form>", "<S title=\"<form>\">" + edited_form},
             Case{"to88592.exe", "<\x8a title=\"<form>\">", "<\xa9 title=\"" + edited_form + "\">"},
             Case{"to88592.exe", "<p title=\xa0\"><form>\"><form>", "<p title= \"><form>\">" + edited_form},
             Case{"toCP1250.exe", "<p title=\xa0\"><form>\">", "<p title=\xa0\">" + edited_form + "\">"},
             Case{"toASCII.exe", "<scr\xedpt>\"<form>\"</script><form>", "<script>\"<form>\"</script>" + edited_form},
             Case{"to88592.exe", "<form\xa0title=\"a>b\">", "<form accept-charset=\"windows-1250\" title=\"a>b\">"},
         }) {
        script_name = std::string("/cgi-bin/") + c.gateway;
        EXPECT_EQ(served(c.document), c.body) << c.gateway << " " << c.document;
    }
    // A UTF-8 no-break space is no character of ISO-8859-2: it becomes a space there too.
    source_charset = "UTF-8";
    script_name = "/cgi-bin/to88592.exe";
    const std::string utf8_form = replaced(edited_form, "windows-1250", "UTF-8");
    EXPECT_EQ(served("<p title=\xc2\xa0\"><form>\"><form>"), "<p title= \"><form>\">" + utf8_form);
    script_name = "/cgi-bin/toUTF8.exe";
    EXPECT_EQ(served("<p title=\xc2\xa0\"><form>\">"), "<p title=\xc2\xa0\">" + utf8_form + "\">");
    // The same space cut by a piece's edge, and by buffers of every size.
    script_name = "/cgi-bin/to88592.exe";
    const std::string line = std::string(501, 'x') + "<p title=";
    std::string document = line + "\xc2\xa0\"><form>\"><form>\n" + std::string(2000, 'y');
    std::string expected = line + " \"><form>\">" + utf8_form + "\n" + std::string(2000, 'y');
    ASSERT_EQ(served(document), expected);
    for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{{1}, {2}, {511}, {510, 1}, {0}})
        EXPECT_EQ(fed(document, sizes), expected) << sizes[0];
}

// The placeholder is read as the code name that fills it in: through
// toKEYBCS2.exe "<__CHARSET__" is a tag, through to88592.exe text.
TEST_F(Markup, APlaceholderIsReadAsItsCodeName)
{
    form_charset = true;
    const std::string page = "<__CHARSET__ title=\"<form>\"><form>\n";
    script_name = "/cgi-bin/toKEYBCS2.exe";
    EXPECT_EQ(served(page), "<KEYBCS2 title=\"<form>\">" + edited_form + "\n");
    script_name = "/cgi-bin/to88592.exe";
    EXPECT_EQ(served(page), "<88592 title=\"" + edited_form + "\">" + edited_form + "\n");
}

// A BAR directive is read as the bar that takes its place.
TEST_F(Markup, ABarIsReadAsWhatTakesItsPlace)
{
    form_charset = true;
    keep_links = true;
    std::string with = served("<p title=\"<!--BAR-->\"><form><a href=/a.html>\n");
    form_charset = false;
    keep_links = false;
    std::string without = served("<p title=\"<!--BAR-->\"><form><a href=/a.html>\n");
    EXPECT_EQ(with, replaced(replaced(without, "\"><form>", "\">" + edited_form), "\"><form accept-charset=\"windows-1250\"><a href=/a.html>",
                              "\"><form accept-charset=\"windows-1250\"><a href=" + g + "/a.html>"));
}

// The payload, and a page of every context, wherever pieces and buffers cut
// them: the walk goes on where the last piece or buffer left it.
TEST_F(Markup, TheWalkGoesOnAcrossPiecesAndBuffers)
{
    form_charset = true;
    keep_links = true;
    const std::string payload = "<img src=\"/n.gif\" alt=\"x\" title=\"<form onerror=document.title=document.domain x\">";
    const std::string contexts = "<!-- <form> --><script><!-- <script></script> <form> --></script><style><form></style>"
                                 "<textarea><form></textarea><title><form></title><p title='<form>'>";
    for (const std::string &inside : {payload, contexts}) {
        for (std::size_t before = 511 - inside.size() - 2; before <= 512; ++before) {
            std::string document = std::string(before, 'x') + inside + "<form>\n" + std::string(1500, 'y') + "\n";
            std::string expected = std::string(before, 'x') + inside + edited_form + "\n" + std::string(1500, 'y') + "\n";
            ASSERT_EQ(served(document), expected) << before;
            for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{{1}, {7}, {before + 5, 1}, {0}})
                ASSERT_EQ(fed(document, sizes), expected) << before << ", buffers of " << sizes[0];
        }
    }
}

// A tag longer than the limit is not read for its edits, but the walk goes
// through it whole: what its values hold beyond the limit is still text.
TEST_F(Markup, ATagCutByTheLimitIsWalkedWhole)
{
    form_charset = true;
    keep_links = true;
    const std::string inside = "<form><a href=/a.html>\">";
    for (std::size_t length : {std::size_t{900}, max_tag_bytes, 3 * max_tag_bytes}) {
        for (const std::string open : {"<p title=\"", "<form title=\"", "<a href=/a.html title=\""}) {
            std::string tag = open + std::string(length, 'x') + inside;
            std::string edited = tag;
            if (tag.size() <= max_tag_bytes && open.starts_with("<form"))
                edited.insert(5, " accept-charset=\"windows-1250\"");
            if (tag.size() <= max_tag_bytes && open.starts_with("<a"))
                edited.insert(8, g);
            std::string document = tag + "<form>\n" + std::string(3000, 'c');
            std::string expected = edited + edited_form + "\n" + std::string(3000, 'c');
            EXPECT_EQ(served(document), expected) << open << length;
            for (std::size_t split : {std::size_t{1}, std::size_t{511}, std::size_t{1023}, length})
                ASSERT_EQ(fed(document, {split, 1, 2044}), expected) << open << length << " " << split;
        }
    }
}

// --- the markers found by the walk ---

// The walk finds the directives' markers on its way, and a piece that holds
// one is read after its directive, as it is when the markers are looked for
// apart (which pieces of a byte each, fed one at a time, still have): a tag
// before a marker in its piece, a marker in a value or raw text that a piece's
// edge cut, a marker in a tag read whole across pieces.
TEST_F(Markup, APieceThatHoldsAMarkerIsReadAfterItsDirective)
{
    all_settings_on();
    struct Case {
        const char *name;
        std::string document;
        std::string wanted;  // in the body, or empty
        std::string unwanted;
    };
    const std::string long_value = "<p title=\"" + std::string(600, 'x');
    for (const Case &c : {
             Case{"a placeholder after a link in its piece", "<a href=\"/x.html\">__CHARSET__</a>",
                  "<a href=\"" + g + "/x.html\">88592</a>", ""},
             Case{"a placeholder in a tag's name", "<p__CHARSET__><a href=/y.html>", "<p88592><a href=" + g + "/y.html>",
                  ""},
             Case{"NOCODE after a tag its conversion makes a link", "<a\x80href=/z.html><!--NOCODE-->", "",
                  g + "/z.html"},
             Case{"a bar with quotes in a value a piece edge cut",
                  long_value + "<!--BAR SEP=\"-->x <a href=/v.html>t</a>", "<a href=" + g + "/v.html>", ""},
             Case{"a bar in a comment a piece edge cut",
                  "<!--" + std::string(600, 'x') + "<!--BAR SEP=-->--><a href=/c.html>", "<a href=" + g + "/c.html>",
                  ""},
             Case{"a bar in a script a piece edge cut",
                  "<script>" + std::string(600, 'x') + "<!--BAR SEP=</script>-->x<a href=/s.html>",
                  "x<a href=" + g + "/s.html>", ""},
             Case{"a marker in a link tag read across pieces",
                  "<a href=/w.html title=\"" + std::string(520, 'y') + "<!--NOCODE-->\">", "<a href=/w.html", ""},
             Case{"MYCHARSET in the piece of a form", "<form><!--MYCHARSET=88592-->",
                  "<form accept-charset=\"ISO-8859-2\">", ""},
             Case{"MYCHARSET in the piece after a form", "<form>\n<!--MYCHARSET=88592-->",
                  "<form accept-charset=\"windows-1250\">", ""},
         }) {
        for (const std::string &before : {std::string(), std::string(300, 'b') + "<p>", std::string(509, 'b')}) {
            // What follows is more than the feed keeps to the end, so the pieces fed one byte at a time are
            // read as the text comes.
            std::string document = before + c.document + "\n" + std::string(3000, 'z') + "\n";
            std::string body = served(document);
            if (!c.wanted.empty()) {
                EXPECT_NE(body.find(c.wanted), std::string::npos) << c.name << ", " << before.size() << ": " << body;
            }
            if (!c.unwanted.empty()) {
                EXPECT_EQ(body.find(c.unwanted), std::string::npos) << c.name << ", " << before.size() << ": " << body;
            }
            for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{{1}, {7, 511}, {1100}})
                EXPECT_EQ(fed(document, sizes), body) << c.name << ", " << before.size() << ", buffers of " << sizes[0];
        }
    }
}

// --- any split, all settings on ---

// Tags of every kind, cut at every place by pieces, lines and buffers, with
// the directives around them.
std::string tag_soup(unsigned seed, std::size_t size)
{
    std::mt19937 random(seed);
    const char *words[] = {
        "<form method=post>", "<FORM accept-charset=x>", "<a href=\"/a.html\">", "<a href='http://www.example.cz/b/'>",
        "<a href=/cgi-bin/x.html>", "<area href=/c.htm>", "<iframe src=/d.txt>", "<link href=/e.css>",
        "<meta charset=utf-8>", "<meta charset=\"iso-8859-2\">", "<?xml version='1.0' encoding='cp1250'?>",
        "<!--BAR-->", "<!--MYCHARSET=88592-->", "<!--MYCHARSET=UTF-8-->", "<!--MYCHARSET=CP1250-->",
        "<!--NOCODE-->", "<!--CODE-->", "__CHARSET__", "\n", "\r\n", "<", ">", "\"", "'", "=", " ", "/",
        "\x8a\x9a\xe8", "\xc5\xa0", "\xa9", "<p title=\"", "http://www.example.cz", "<a\nhref\n=\n/f.html\n>",
        "<a title=\"" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" href=/long.html>"};
    std::string document;
    if (seed % 2)
        document = bom;
    while (document.size() < size) {
        document += words[random() % std::size(words)];
        document += std::string(random() % (seed % 3 == 0 ? 600 : 40), "ab \x8a"[random() % 4]);
    }
    return document;
}

TEST_F(Markup, AnySplitOfADocumentGivesTheBytesOfTheWholeDocument)
{
    all_settings_on();
    server_name = "www.example.cz";
    for (const char *script : {"/cgi-bin/to88592.exe", "/cgi-bin/toUTF8.exe", "/cgi-bin/toKEYBCS2.exe"}) {
        script_name = script;
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::string document = tag_soup(seed, seed == 6 ? 200000 : 20000);
            std::string whole = served(document);
            ASSERT_EQ(fed(document, {document.size()}), whole);
            for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{
                     {1}, {3}, {510}, {511}, {1023}, {1024}, {1535}, {4096}, {0}, {1021, 1}, {2, 3070, 7}}) {
                ASSERT_EQ(fed(document, sizes), whole) << script << ", seed " << seed << ", buffers of " << sizes[0];
            }
        }
    }
}

// A tag of 1024 bytes is read and one of 1025 is not, wherever the pieces and
// the buffers cut it and whatever stands before it.
TEST_F(Markup, ATagIsReadUpToItsLimitWhereverTheBuffersCutIt)
{
    keep_links = true;
    for (std::size_t length : {max_tag_bytes - 1, max_tag_bytes, max_tag_bytes + 1}) {
        const std::string head = "<a href=/a.html title=\"";
        std::string tag = head + std::string(length - head.size() - 2, 'x') + "\">";
        ASSERT_EQ(tag.size(), length);
        for (std::size_t before : {0, 300, 510, 1500, 2100}) {
            std::string document = std::string(before, 'b') + tag + "\n" + std::string(3000, 'c');
            std::string whole = served(document);
            bool read = length <= max_tag_bytes;
            ASSERT_EQ(whole.find("href=" + g + "/a.html") != std::string::npos, read) << length << " " << before;
            for (std::size_t split = before; split <= before + length + 2; split += 7)
                ASSERT_EQ(fed(document, {split, 1, 2044, 100000}), whole) << length << " " << before << " " << split;
            ASSERT_EQ(fed(document, {1}), whole);
        }
    }
}

// A tag cut by every piece edge: the line before it is as long as a piece.
TEST_F(Markup, ATagCutByAPiecesEdgeIsReadWhole)
{
    keep_links = true;
    form_charset = true;
    const std::string tag = "<form action=\"/a/b.html\" method=post>";
    for (std::size_t before = 511 - tag.size(); before <= 511; ++before) {
        std::string document = std::string(before, 'x') + tag + "\n";
        std::string body = served(document);
        EXPECT_EQ(body, std::string(before, 'x') + "<form accept-charset=\"windows-1250\" action=\"" + g +
                            "/a/b.html\" method=post>\n") << before;
    }
}

// --- nothing changes without the settings ---

// A page full of what the settings look at: through every 8-bit gateway with
// the settings off, its bytes are those of the translation alone.
TEST_F(Markup, WithoutTheSettingsADocumentIsOnlyTranslated)
{
    std::string document = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n" + bom +
                           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">\n"
                           "<meta charset=utf-8><form method=post><a href=\"/a.html\">\xe8l\xe1nek</a>"
                           "<a href=http://www.example.cz/b/>b</a><iframe src=/c.htm></iframe>\n";
    for (std::size_t i = 0; i < byte_encoding_count; ++i) {
        auto target = static_cast<EncodingId>(i);
        script_name = "/cgi-bin/to" + std::string(labels_of(target).code_name) + ".exe";
        std::string expected = document;
        translate_text(expected, EncodingId::cp1250, target);
        EXPECT_EQ(served(document), expected) << script_name;
    }
    // Through UTF-8, a page without a declaration is only converted too.
    script_name = "/cgi-bin/toUTF8.exe";
    std::string page = "<form method=post><a href=\"/a.html\">\xe8l\xe1nek</a>\n";
    std::string expected(utf8_room_for(page.size()), '\0');
    expected.resize(encode_utf8(*utf8_map_for(EncodingId::cp1250), page, expected.data()));
    EXPECT_EQ(served(page), expected);
}

}  // namespace
