// The charset label of a document response: the reader's encoding by its
// registered name when the deployment asks for it, and today's header when
// not; the page's declarations then name it too, and a page declared in the
// encoding browsers read ISO-8859-1 as, windows-1252, is read so.
#include "gateway/gateway.h"

#include <string>

#include "gateway/gateway_fixture.h"

namespace {

// One row of the header table: which gateway serves which file, with the switch on or off, and the
// exact header text due. The blank line that ends the header belongs to the expected string, so an
// extra header line or a missing separator fails the row too.
struct LabelCase {
    std::string name;     // the case, as the test output shows it
    std::string gateway;  // the script's last component
    std::string file;     // the document served
    bool        label;    // TESSALINE_CHARSET_LABEL is on
    std::string header;   // the whole header expected
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// its type. Without it a failing row would print as raw bytes instead of its name.
void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest binds one parameter type to a suite, hence a fixture class for each kind of row. It
// also builds a new fixture object for each test, so a switch set in one row is gone in the next.
class CharsetLabel : public GatewayTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(CharsetLabel, NamesTheReadersEncodingOnlyWhenAskedFor)
{
    const LabelCase &c = GetParam();
    // The bytes are windows-1250 Czech, 0xf8, 0xed and 0x9a being ř, í and š.
    put("/" + c.file, "P\xf8\xedli\x9a\n");
    script_name = "/cgi-bin/" + c.gateway;
    path_info = "/" + c.file;
    charset_label = c.label;
    std::string response = serve();
    // Keeps everything through the first blank line. If there were none, npos + 2 would wrap to 1
    // and the one character left would not match any row.
    EXPECT_EQ(response.substr(0, response.find("\n\n") + 2), c.header);
}

// Two encodings have no name to send, and their rows expect the bare type even with the switch on.
// The file names vary as well: .html, .htm and .cz go out as text/html, .txt and .TXT as
// text/plain, so the extension's case does not matter.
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
    // Taken before the switch goes on, since it is the body the labelled response must repeat byte
    // for byte.
    std::string plain = body_of(page);
    charset_label = true;
    put("/page.html", page);
    std::string labelled = serve();
    EXPECT_EQ(labelled, "Content-Type: text/html; charset=ISO-8859-2\n\n" + plain);
}

// A missing document, a redirect and an unknown gateway name in turn. The settings carry over from
// step to step within the test.
TEST_F(GatewayTest, OnlyDocumentsAreLabelled)
{
    charset_label = true;
    path_info = "/missing.html";
    EXPECT_EQ(serve().find("charset"), std::string::npos);
    path_info = "/picture.gif";
    EXPECT_EQ(serve(), "Status: 301 Moved permanently\nLocation: http://www.example.cz:80/picture.gif\n\n");
    script_name = "/cgi-bin/toxyz.exe";
    path_info = "/page.html";
    // The page has to exist here, so that the unknown gateway name is what decides the response
    // and not a missing document.
    put("/page.html", "x\n");
    EXPECT_EQ(serve().find("charset"), std::string::npos);
}

// --- declarations that follow the label ---

struct FollowCase {
    const char *name;
    std::string gateway;   // the script's last component
    std::string document;  // read with TESSALINE_SOURCE_DECLARED on
    std::string body;      // sent with the label on
};

void PrintTo(const FollowCase &c, std::ostream *os) { *os << c.name; }

class Follow : public GatewayTest, public ::testing::WithParamInterface<FollowCase> {};

// Each document carries one Š, written in the encoding that should be used to read it. The body
// thus shows two things at once: how the page was read and which declarations were renamed. For
// instance 0x8a, Š in windows-1250, must arrive as 0xa9 in ISO-8859-2.
TEST_P(Follow, EveryDeclarationABrowserReadsNamesTheLabel)
{
    script_name = "/cgi-bin/" + GetParam().gateway;
    charset_label = true;
    source_declared = true;
    put("/page.html", GetParam().document);
    std::string response = serve();
    EXPECT_EQ(response.substr(response.find("\n\n") + 2), GetParam().body);
}

// The UTF-8 byte order mark. It outweighs the name in the XML declaration: 0xc5 0xa0 after it is
// read as one Š although windows-1250 is declared. Readers of ISO-8859-2 get the page without the
// mark, UTF-8 readers with it.
const std::string bom = "\xEF\xBB\xBF";

// Renaming reaches further than the declaration that decides the reading. With koi8-r followed by
// utf-8 the second decides, yet both are renamed, as a browser could obey the first. Where XML
// says windows-1250 and the meta utf-8, the meta decides. Text that is no declaration, such as a
// meta inside a title, must come through untouched.
INSTANTIATE_TEST_SUITE_P(Declarations, Follow, ::testing::Values(
    FollowCase{"xml_declaration_after_a_byte_order_mark", "to88592.exe",
               bom + "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<p>\xc5\xa0",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>\n<p>\xa9"},
    FollowCase{"xml_declaration_after_a_byte_order_mark_for_utf8", "toUTF8.exe",
               bom + "<?xml version='1.0' encoding='windows-1250'?><p>\xc5\xa0",
               bom + "<?xml version='1.0' encoding='UTF-8'?><p>\xc5\xa0"},
    FollowCase{"xml_declaration_and_a_contrary_meta", "to88592.exe",
               "<?xml version=\"1.0\" encoding=\"windows-1250\"?><meta charset=\"utf-8\">\xc5\xa0",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><meta charset=\"ISO-8859-2\">\xa9"},
    FollowCase{"xml_name_with_white_space_renamed_whole", "to88592.exe",
               "<?xml version=\"1.0\" encoding=\" utf-8\"?><p>\x8a",
               "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><p>\xa9"},
    FollowCase{"content_with_other_parameters_in_place", "to88592.exe",
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250; level=1\">\x8a",
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2; level=1\">\xa9"},
    FollowCase{"content_unquoted_with_other_parameters", "toUTF8.exe",
               "<META HTTP-EQUIV=content-type CONTENT=text/html;charset=iso-8859-2;level=1>\xa9",
               "<META HTTP-EQUIV=content-type CONTENT=text/html;charset=UTF-8;level=1>\xc5\xa0"},
    FollowCase{"every_charset_attribute", "to88592.exe", "<meta charset=utf-8 charset=windows-1250>\x8a",
               "<meta charset=ISO-8859-2 charset=ISO-8859-2>\xa9"},
    FollowCase{"a_name_passed_over_and_the_one_that_decides", "to88592.exe",
               "<meta charset=\"bogus\"><meta charset=\"utf-8\">\xc5\xa0",
               "<meta charset=\"ISO-8859-2\"><meta charset=\"ISO-8859-2\">\xa9"},
    FollowCase{"a_lacking_encodings_name_the_site_reads_past", "to88592.exe",
               "<meta charset=koi8-r><meta charset=utf-8>\x8a",
               "<meta charset=ISO-8859-2><meta charset=ISO-8859-2>\xa9"},
    FollowCase{"neither_a_meta_in_a_title_nor_content_without_http_equiv", "to88592.exe",
               "<title><meta charset=utf-8></title><meta content='charset=utf-8'><meta charset=windows-1250>\x8a",
               "<title><meta charset=utf-8></title><meta content='charset=utf-8'><meta charset=ISO-8859-2>\xa9"},
    FollowCase{"an_http_equiv_with_a_space_is_no_declaration", "to88592.exe",
               "<meta http-equiv='Content-Type ' content='text/html; charset=utf-8'>\x8a",
               "<meta http-equiv='Content-Type ' content='text/html; charset=utf-8'>\xa9"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- windows-1252 ---

struct ReadCase {
    const char *name;
    std::string gateway;  // the script's last component
    std::string body;     // what "Š š Ž ž Ÿ € „ “ – á ÿ" of windows-1252 becomes
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class Windows1252 : public GatewayTest, public ::testing::WithParamInterface<ReadCase> {};

// Twelve bytes: the eleven characters listed above and 0x81, which windows-1252 leaves unassigned
// and which becomes a space for every reader.
const std::string windows1252_text = "\x8a\x9a\x8e\x9e\x9f\x80\x84\x93\x96\xe1\xff\x81";

// A page declared ISO-8859-1 is read as browsers read it; its letters reach
// every reader as the table's others do, and UTF-8 gets every character.
TEST_P(Windows1252, APageDeclaredIso88591IsReadSoForEveryReader)
{
    script_name = "/cgi-bin/" + GetParam().gateway;
    source_declared = true;
    put("/page.html", "<meta charset=iso-8859-1>" + windows1252_text);
    std::string response = serve();
    std::string body = response.substr(response.find("\n\n") + 2);
    // The label switch is not set here, so the page's declaration keeps its name for the one-byte
    // readers. For UTF-8 it is renamed all the same.
    std::string meta = GetParam().gateway == "toUTF8.exe" ? "<meta charset=UTF-8>" : "<meta charset=iso-8859-1>";
    EXPECT_EQ(body, meta + GetParam().body);
}

// A one-byte reader gets one byte for each byte of the text. Š is 0xa9 in ISO-8859-2 and plain S
// where the encoding lacks it; Ÿ becomes Y; the euro sign, quotes, dash and ÿ become spaces.
INSTANTIATE_TEST_SUITE_P(Readers, Windows1252, ::testing::Values(
    ReadCase{"Latin2", "to88592.exe", "\xa9\xb9\xae\xbeY    \xe1  "},
    ReadCase{"Windows", "toCP1250.exe", "\x8a\x9a\x8e\x9eY    \xe1  "},
    ReadCase{"Latin1", "to88591.exe", "SsZzY    \xe1  "},
    ReadCase{"Ascii", "toASCII.exe", "SsZzY    a  "},
    ReadCase{"Kamenicky", "toKEYBCS2.exe", "\x9b\xa8\x92\x91Y    \xa0  "},
    ReadCase{"PcLatin2", "toCP852.exe", "\xe6\xe7\xa6\xa7Y    \xa0  "},
    ReadCase{"Koi8", "toKOI8CS.exe", "\xf3\xd3\xfa\xdaY    \xc1  "},
    ReadCase{"Mac", "toMAC.exe", "\xe1\xe4\xeb\xecY    \x87  "},
    ReadCase{"Utf8", "toUTF8.exe", "\xc5\xa0\xc5\xa1\xc5\xbd\xc5\xbe\xc5\xb8\xe2\x82\xac\xe2\x80\x9e"
                                   "\xe2\x80\x9c\xe2\x80\x93\xc3\xa1\xc3\xbf "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, Windows1252IsTheSitesWhenItsSettingNamesIt)
{
    for (const char *name : {"windows-1252", "CP1252", "x-cp1252", "MS-ANSI"}) {
        source_charset = name;
        // The Y proves the reading: 0x9f is Ÿ in windows-1252 but ź in windows-1250, which would
        // reach this ISO-8859-2 reader as 0xbf.
        EXPECT_EQ(body_of(windows1252_text), "\xa9\xb9\xae\xbeY    \xe1  ") << name;
    }
}

// ISO-8859-1 by the gateway's own names stays what it was: 0x80-0x9F are spaces.
TEST_F(GatewayTest, Iso88591ByItsCodeNameAndMycharsetKeepsItsReading)
{
    // Nine spaces for the nine bytes from 0x80 to 0x9f, then á, then a space each for 0xff and
    // 0x81.
    const std::string kept = "         \xe1  ";
    source_charset = "88591";
    EXPECT_EQ(body_of(windows1252_text), kept);
    // The same name in a page's meta would mean windows-1252, as the tests above show; in the
    // site's setting it does not.
    source_charset = "ISO-8859-1";
    EXPECT_EQ(body_of(windows1252_text), kept);
    source_charset = "";
    EXPECT_EQ(body_of("<!--MYCHARSET=88591-->" + windows1252_text), "<!--MYCHARSET=88591-->" + kept);
    // MYCHARSET keeps the registry of old, which has no name for windows-1252:
    // an unknown name is CP1250, "Windows-..." holds "Win".
    EXPECT_EQ(body_of("<!--MYCHARSET=windows-1252-->\x8a"), "<!--MYCHARSET=windows-1252-->\xa9");
    // The Š tells this apart from 88591, under which 0x8a would be a space.
    EXPECT_EQ(body_of("<!--MYCHARSET=Windows-1252-->\x8a"), "<!--MYCHARSET=Windows-1252-->\xa9");
}

// A form on a page read as windows-1252 posts in it.
TEST_F(GatewayTest, AFormOfAWindows1252PagePostsInIt)
{
    source_declared = true;
    form_charset = true;
    // The form names the encoding the page was read in, not the ISO-8859-2 it is sent in. The
    // attribute goes in ahead of those already there, and the meta keeps its latin1.
    EXPECT_EQ(body_of("<meta charset=latin1><form action=/x>\x8a"),
              "<meta charset=latin1><form accept-charset=\"windows-1252\" action=/x>\xa9");
}

}  // namespace
