/*
 * Documents are sent through the gateway with UTF-8 as the reader's encoding, the document's own,
 * or both, and the responses are compared byte for byte. The script name selects the encoding
 * written and a MYCHARSET comment in the page the one read, so a test sets these, stores the page
 * and then asks for the response. Tests that use body_of must first set expected_header to suit
 * the script. The later tests put multibyte characters where the input is cut, since a character's
 * first bytes must then be kept until the rest arrive. One test drives two exchanges directly to
 * show that those kept bytes belong to a single request.
 */
#include "gateway/gateway.h"

#include <random>

#include "gateway/gateway_fixture.h"
#include "request/output.h"
#include "request/request.h"
#include "gateway/converted_output.h"
#include "gateway/directives.h"

namespace {

// The bytes of a UTF-8 literal.
std::string u8(std::u8string_view text)
{
    // The copy goes byte by byte because a std::string cannot be built directly from char8_t text.
    return std::string(text.begin(), text.end());
}

const std::string utf8_html = "Content-Type: text/html; charset=UTF-8\n\n";
const std::string plain_html = "Content-Type: text/html\n\n";
// This comment is part of the page and is sent on with it, so the expected bodies repeat it.
const std::string from_utf8 = "<!--MYCHARSET=UTF-8-->";

struct Utf8Case {
    const char *name;
    const char *script;    // the gateway, under /cgi-bin/
    std::string document;
    std::string response;  // header and body
};

void PrintTo(const Utf8Case &c, std::ostream *os) { *os << c.name; }

class Utf8Documents : public GatewayTest, public ::testing::WithParamInterface<Utf8Case> {};

// The whole response is compared, so the charset label in the header is checked along with the
// body.
TEST_P(Utf8Documents, AreSentAsTheirCharactersMean)
{
    script_name = std::string("/cgi-bin/") + GetParam().script;
    put("/page.html", GetParam().document);
    EXPECT_EQ(serve(), GetParam().response);
}

// A character the target lacks becomes one space whatever its width: "–" and "€" take three bytes
// each in UTF-8 and give one space each. A malformed byte gives a space of its own, so the eleven
// bytes from FF to the last 80 give eleven spaces, and E2 82 before "c" gives two. Literals are
// split after an escape such as "\x81" because a following "b" would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Documents, ::testing::Values(
    // Out: every byte that has a character becomes it.
    Utf8Case{"Cp1250LettersQuotesDashesAndSigns", "toUTF8.exe",
             "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \x84\xfap\xec" "l\x93 \x96 \x80 \xa9 \xf7\n",
             utf8_html + u8(u8"Příliš žluťoučký kůň „úpěl“ – € © ÷\n")},
    Utf8Case{"Cp1250UndefinedByteIsASpace", "toUTF8.exe", "a\x81" "b\x98\n", utf8_html + "a b \n"},
    Utf8Case{"Latin2ControlIsASpace", "toUTF8.exe", "<!--MYCHARSET=ISO-8859-2-->\x85\xa9\xbb\n",
             utf8_html + u8(u8"<!--MYCHARSET=ISO-8859-2--> Šť\n")},
    Utf8Case{"Latin1LookAlikeIsTheTablesLetter", "toUTF8.exe", "<!--MYCHARSET=88591-->\xd0\xf0\xc4\n",
             utf8_html + u8(u8"<!--MYCHARSET=88591-->ĐđÄ\n")},
    Utf8Case{"Cp852FramesAndLetters", "toUTF8.exe", "<!--MYCHARSET=CP852-->\xc9\xcd\x9f\n",
             utf8_html + u8(u8"<!--MYCHARSET=CP852-->╔═č\n")},
    Utf8Case{"MacLettersAndDash", "toUTF8.exe", "<!--MYCHARSET=Mac-->\x8b\xd1\xd6\n",
             utf8_html + u8(u8"<!--MYCHARSET=Mac-->č—÷\n")},
    Utf8Case{"KamenickyKnowsOnlyItsLetters", "toUTF8.exe", "<!--MYCHARSET=KEYBCS2-->\x87\xb0\n",
             utf8_html + u8(u8"<!--MYCHARSET=KEYBCS2-->č \n")},
    Utf8Case{"AsciiSourceHasNoUpperHalf", "toUTF8.exe", "<!--MYCHARSET=ASCII-->\xe8x\n",
             utf8_html + "<!--MYCHARSET=ASCII--> x\n"},
    Utf8Case{"PlaceholderIsTheCodeName", "toUTF8.exe", "__CHARSET__ \xe8\n", utf8_html + u8(u8"UTF8 č\n")},
    Utf8Case{"NocodeSendsTheBytesAsTheyAre", "toUTF8.exe", "<!--NOCODE-->\xe8\n\xe8\n<!--CODE-->\xe8\n",
             utf8_html + "<!--NOCODE-->\xe8\n\xe8\n<!--CODE-->" + u8(u8"č\n")},
    Utf8Case{"AnEmptyPageGetsItsHeader", "toUTF8.exe", "", utf8_html},
    // In: every character of the table becomes the reader's letter.
    Utf8Case{"Utf8ToLatin2", "to88592.exe", from_utf8 + u8(u8"Žluťoučký kůň – €\n"),
             plain_html + from_utf8 + "\xaelu\xbbou\xe8k\xfd k\xf9\xf2    \n"},
    Utf8Case{"Utf8ToAscii", "toASCII.exe", from_utf8 + u8(u8"Žluťoučký kůň ÷ 😀\n"),
             plain_html + from_utf8 + "Zlutoucky kun /  \n"},
    Utf8Case{"Utf8ToKamenicky", "toKEYBCS2.exe", from_utf8 + u8(u8"Ůů\n"),
             plain_html + from_utf8 + "\xa6\x96\n"},
    Utf8Case{"Utf8ToUtf8Unchanged", "toUTF8.exe", from_utf8 + u8(u8"Žluťoučký „kůň“ € 😀\n"),
             utf8_html + from_utf8 + u8(u8"Žluťoučký „kůň“ € 😀\n")},
    Utf8Case{"MalformedBytesAreSpacesEachOne", "toUTF8.exe",
             from_utf8 + "a\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\x80" "b\xe2\x82" "c\n",
             utf8_html + from_utf8 + "a" + std::string(11, ' ') + "b  c\n"},
    Utf8Case{"MalformedBytesIntoCp1250", "toCP1250.exe", from_utf8 + "\xc4\x8d\xc4\xc4\x8d\xf0\x9f\x98\n",
             plain_html + from_utf8 + "\xe8 \xe8   \n"},
    Utf8Case{"PlaceholderAfterAnUnfinishedCharacter", "toUTF8.exe", from_utf8 + "\xc4__CHARSET__\xc4\n",
             utf8_html + from_utf8 + " UTF8 \n"},
    Utf8Case{"UnfinishedCharacterAtTheEnd", "to88592.exe", from_utf8 + "ab\xe2\x82", plain_html + from_utf8 + "ab  "},
    Utf8Case{"UnfinishedCharacterBeforeTheClosingBar", "to88592.exe", "<!--BARDEF ALWAYS-->\n" + from_utf8 + "ab\xe2\x82",
             plain_html + "<!--BARDEF ALWAYS-->\n" + from_utf8 + "ab  " + default_bar("/cgi-bin", "/page.html")},
    // The bar after the last line, for the UTF-8 reader, with its separator in UTF-8.
    Utf8Case{"ClosingBarSeparatorInUtf8", "toUTF8.exe", "<!--BARDEF ALWAYS NOTITLE NOBACK SEP=\x8a-->\n",
             utf8_html + "<!--BARDEF ALWAYS NOTITLE NOBACK SEP=" + u8(u8"Š") + "-->\n" +
             "<A HREF=/cgi-bin/toASCII.exe/page.html>ASCII</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/to88591.exe/page.html>ISO-8859-1</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/to88592.exe/page.html>ISO-8859-2</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/toCP1250.exe/page.html>MS Win</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/toKEYBCS2.exe/page.html>Kam</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/toCP852.exe/page.html>PC Latin2</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/toKOI8CS.exe/page.html>KOI8-CS</A> " + u8(u8"Š") + " \n" +
             "<A HREF=/cgi-bin/toMAC.exe/page.html>Mac</A>  \n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, PlainTextForTheUtf8ReaderIsLabelledUtf8)
{
    script_name = "/cgi-bin/toUTF8.exe";
    put("/notes.txt", "\xe8\n");
    path_info = "/notes.txt";
    EXPECT_EQ(serve(), "Content-Type: text/plain; charset=UTF-8\n\n" + u8(u8"č\n"));
}

// A character whose bytes a piece's end cuts goes out whole. For each width
// of character, the character starts at every place around the end of the
// first piece, and stands last on lines of 510 to 513 bytes.
struct Width {
    std::string utf8;    // the character
    std::string latin2;  // what ISO-8859-2 makes of it
};

// Characters of two, three and four bytes; the last two have no place in ISO-8859-2 and become a
// space.
const Width widths[] = {{u8(u8"č"), "\xe8"}, {u8(u8"€"), " "}, {u8(u8"😀"), " "}};

TEST_F(GatewayTest, ACharacterCutByAPieceEndIsDecodedWhole)
{
    // The declaration has a line of its own, so the line under test starts a new piece and its
    // offsets count from zero.
    const std::string first = from_utf8 + "\n";
    for (const Width &w : widths) {
        std::vector<std::string> lines;
        // A piece holds at most 511 bytes. With 510 letters before it, "č" leaves C4 as the last
        // byte of the first piece and 8D as the first byte of the next.
        for (std::size_t before = 505; before <= 512; ++before)
            lines.push_back(std::string(before, 'a') + w.utf8 + "bb\n");
        // The length counts the character and the line feed, hence the two subtractions.
        for (std::size_t length = 510; length <= 513; ++length)
            lines.push_back(std::string(length - w.utf8.size() - 1, 'a') + w.utf8 + "\n");
        // The first of the three characters ends at byte 512, one past the piece, so its last byte
        // is cut off. For "€" that is 509 letters and then three bytes.
        lines.push_back(std::string(511 - w.utf8.size() + 1, 'a') + w.utf8 + w.utf8 + w.utf8);  // no line feed
        for (const std::string &line : lines) {
            std::string latin2 = line;
            // The loop ends because no replacement contains the character it replaces.
            while (latin2.find(w.utf8) != std::string::npos)
                latin2.replace(latin2.find(w.utf8), w.utf8.size(), w.latin2);
            script_name = "/cgi-bin/to88592.exe";
            expected_header = plain_html;
            EXPECT_EQ(body_of(first + line), first + latin2) << line.size();
            script_name = "/cgi-bin/toUTF8.exe";
            expected_header = utf8_html;
            EXPECT_EQ(body_of(first + line), first + line) << line.size();
        }
    }
}

// The document is read in blocks of 64 KiB: a character across the edge of
// one, and output that fills the 64 KiB output buffer mid-character.
TEST_F(GatewayTest, ACharacterAcrossTheEdgeOfAReadIsDecodedWhole)
{
    constexpr std::size_t block = 64 * 1024;
    for (const Width &w : widths) {
        // Shift 0 starts the character exactly at the edge, a shift of its full width ends it
        // there, and those between split it.
        for (std::size_t shift = 0; shift <= w.utf8.size(); ++shift) {
            std::string document = from_utf8 + "\n";
            // Short lines keep the cut at a piece's end out of this test. The loop stops with 1 to
            // 100 bytes still to fill, so the subtraction below cannot wrap around.
            while (document.size() + 100 < block - shift)
                document += std::string(99, 'x') + "\n";
            document += std::string(block - shift - document.size(), 'y');
            // Copied before the character is added: up to here the text is ASCII and the same in
            // both encodings.
            std::string latin2 = document + w.latin2 + "z\n";
            document += w.utf8 + "z\n";
            script_name = "/cgi-bin/to88592.exe";
            expected_header = plain_html;
            EXPECT_EQ(body_of(document), latin2) << shift;
            script_name = "/cgi-bin/toUTF8.exe";
            expected_header = utf8_html;
            EXPECT_EQ(body_of(document), document) << shift;
        }
    }
}

TEST_F(GatewayTest, ALargeCp1250DocumentArrivesWholeInUtf8)
{
    script_name = "/cgi-bin/toUTF8.exe";
    expected_header = utf8_html;
    std::string document, expected;
    // The fixed seed gives the same document on each run, so a failure can be repeated.
    std::mt19937 random(3);
    const std::pair<const char *, std::u8string_view> words[] = {
        {"\xe8", u8"č"}, {"\x80", u8"€"}, {"\x84", u8"„"}, {"a", u8"a"}, {"\n", u8"\n"}, {"\x81", u8" "}};
    // Each word is one byte in CP1250, so the document ends at exactly 300000 bytes, more than
    // four blocks of 64 KiB.
    while (document.size() < 300000) {
        const auto &[cp1250, utf8] = words[random() % std::size(words)];
        document += cp1250;
        expected += u8(utf8);
    }
    // EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(body_of(document) == expected);
}

// The unfinished character is the document's until its conversion changes:
// NOCODE, or another encoding declared, ends it as spaces.
TEST_F(GatewayTest, AChangeOfConversionEndsAnUnfinishedCharacter)
{
    script_name = "/cgi-bin/toUTF8.exe";
    expected_header = utf8_html;
    // The filling makes this exactly 511 bytes, so C4 is the last byte of the first piece and what
    // is appended opens the next one.
    const std::string cut = from_utf8 + std::string(511 - from_utf8.size() - 1, 'a') + "\xc4";
    const std::string before = cut.substr(0, 510);
    // The directive acts on its whole piece, including the 8D in front of it: C4 ends as a space
    // and 8D goes out raw.
    EXPECT_EQ(body_of(cut + "\x8d<!--NOCODE-->\n"), before + " \x8d<!--NOCODE-->\n");
    // Here 8D is read as CP1250, where it is "Ť".
    EXPECT_EQ(body_of(cut + "\x8d<!--MYCHARSET=CP1250-->\n"), before + u8(u8" Ť<!--MYCHARSET=CP1250-->\n"));
    // UTF8 names the encoding already in use, so nothing changes and C4 8D still joins into "č".
    EXPECT_EQ(body_of(cut + "\x8d<!--MYCHARSET=UTF8-->\n"), before + u8(u8"č<!--MYCHARSET=UTF8-->\n"));
}

// A server that interleaves requests keeps each one in its own exchange: an
// unfinished character stays with its own request.
TEST_F(GatewayTest, InterleavedRequestsKeepTheirOwnUnfinishedCharacters)
{
    std::string out;  // both responses, in the order their bytes go out
    TestExchange first, second;
    auto set_up = [&](TestExchange &t, const char *script) {
        output_to_memory(t.x.out, t.output.bytes, out);
        // Each request text is set to empty, so the exchange depends on nothing but the script
        // name given next.
        for (const RequestEnvText &text : request_env_texts)
            t.x.request.*text.field = "";
        t.x.request.script_name = script;
        ASSERT_TRUE(set_up_gateway(t.x));
    };
    set_up(first, "/cgi-bin/toUTF8.exe");
    first.x.gateway.source_encoding = EncodingId::utf8;
    // Only "x" can go out at the flush; C4 waits in the first exchange for its second byte.
    write_in_current_conversion(first.x, "x\xc4");
    output_flush(first.x.out);
    set_up(second, "/cgi-bin/to88592.exe");
    // With state shared between exchanges, this 8D would complete the waiting C4. Kept apart, it
    // is the CP1250 letter "Ť", which is AB in ISO-8859-2.
    write_in_current_conversion(second.x, "\x8d");
    output_flush(second.x.out);
    write_in_current_conversion(first.x, "\x8dy");
    // The character is complete by now, so the switch adds no space.
    switch_conversion(first.x, ConversionKind::none);
    output_flush(first.x.out);
    EXPECT_EQ(out, "x\xab" + u8(u8"čy"));
}

// Every byte above 0x7F in a link to the UTF-8 reader is escaped, and so is
// every one in a link that is decoded as UTF-8 with its line.
TEST_F(GatewayTest, BarLinksForUtf8EscapeEveryByteAbove0x7F)
{
    // C4 8D in the path is also valid UTF-8 for "č". Left unescaped in a line that is decoded as
    // UTF-8, the two bytes would be turned into one letter and the link would name another file.
    path_info = "/\xe8\xc4\x8d.html";
    query_string = "q=\x8a";
    put(path_info, "<!--BAR NOTITLE NOBACK-->\n");
    script_name = "/cgi-bin/toUTF8.exe";
    std::string body = serve();
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/%E8%C4%8D.html?q=%8A>ASCII</A>"), std::string::npos) << body;
    put(path_info, from_utf8 + "\n<!--BAR NOTITLE NOBACK-->\n");
    script_name = "/cgi-bin/to88592.exe";
    body = serve();
    // The path keeps its bytes, while the query's 8A, "Š" in CP1250, appears as A9, the same
    // letter in ISO-8859-2.
    EXPECT_NE(body.find("<A HREF=/cgi-bin/toASCII.exe/%E8%C4%8D.html?q=%A9>ASCII</A>"), std::string::npos) << body;
}

}  // namespace
