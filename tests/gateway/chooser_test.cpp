// The encoding chooser page: a line per encoding, each the same phrase in
// that encoding's bytes and a link to the document through its gateway.
#include "gateway/chooser.h"

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "encodings/registry.h"
#include "gateway/gateway.h"
#include "gateway/gateway_fixture.h"

namespace {

// One char32_t stands for each letter, so phrase_in can look letters up by code point. A letter
// beyond ASCII needs a row in codepages.tsv, or that lookup throws.
const std::u32string phrase = U"Příliš žluťoučký kůň úpěl ďábelské ódy";

struct ChooserLine {
    std::string link;  // the HREF, as written
    std::string text;  // the link's text: the phrase
    std::string name;  // the encoding's name after it
};

// The lines of a chooser page, in order: each "<A HREF=link>text</A> (name)<BR>".
// (Read by hand: std::regex recurses once a byte and overflows on long links.)
std::vector<ChooserLine> lines_of(const std::string &page)
{
    std::vector<ChooserLine> lines;
    for (std::size_t at = page.find("<A HREF="); at != std::string::npos; at = page.find("<A HREF=", at)) {
        std::size_t link_end = page.find('>', at);
        std::size_t text_end = page.find("</A> (", link_end);
        std::size_t name_end = page.find(")<BR>\n", text_end);
        // A search started at npos fails as well, so checking name_end covers a failure of any of
        // the three finds. A newline before name_end means the entry is not whole on its line;
        // reading stops there, and the callers notice because they compare the number of lines
        // with encoding_count.
        if (name_end == std::string::npos || page.find('\n', at) < name_end)
            break;
        // The 8 skips the tag's opening up to and including its equals sign; the 6 skips the
        // closing tag, the space and the bracket before the name.
        lines.push_back({page.substr(at + 8, link_end - at - 8), page.substr(link_end + 1, text_end - link_end - 1),
                         page.substr(text_end + 6, name_end - text_end - 6)});
        at = name_end;
    }
    return lines;
}

class Chooser : public GatewayTest {
protected:
    void SetUp() override
    {
        // The base class goes first, so that whatever it puts into these two fields is replaced
        // here.
        GatewayTest::SetUp();
        script_name = "/cgi-bin/towhichcode.exe";
        path_info = "/docs/a.html";
    }
};

TEST_F(Chooser, IsSentWithoutACharsetEvenWhenDocumentsAreLabelled)
{
    for (bool label : {false, true}) {
        charset_label = label;
        std::string response = serve();
        // Both newlines are included, so the whole header block is compared and one header more
        // would fail. Without a blank line npos + 2 wraps to 1, and the single byte left fails
        // too.
        EXPECT_EQ(response.substr(0, response.find("\n\n") + 2), "Content-type: text/html\n\n");
        EXPECT_TRUE(response.ends_with("</BODY></HTML>\n"));
    }
}

TEST_F(Chooser, LinksTheSameDocumentAndQueryThroughEveryEncoding)
{
    // The placeholder in the query must come out of each link as it went in, not replaced by the
    // name of an encoding.
    query_string = "kod=__CHARSET__&x=1";
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    // The lines stand in the order of encoding_labels, which is what lets other tests pick a line
    // by index_of.
    for (std::size_t i = 0; i < encoding_count; ++i) {
        std::string code(encoding_labels[i].code_name);
        EXPECT_EQ(lines[i].link, "/cgi-bin/to" + code + ".exe/docs/a.html?kod=__CHARSET__&x=1");
        EXPECT_EQ(lines[i].name, encoding_labels[i].display_name);
    }
}

TEST_F(Chooser, RenamesOnlyTheCodeOfItsOwnNameAndAddsNoEmptyQuery)
{
    // The code name occurs twice here, as a folder and in the program's own name, and only the
    // second may change.
    script_name = "/whichcode/towhichcode.exe";
    // With no path below the program, nothing may follow ".exe" in the link, neither a slash nor a
    // lone question mark.
    path_info = "";
    path_translated = root;
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    EXPECT_EQ(lines[2].link, "/whichcode/to88592.exe");
}

TEST_F(Chooser, NothingFromThePathOrQueryBecomesMarkup)
{
    // The links are written without quotes, so a space, a tab or a closing angle bracket taken
    // over from the path would end the attribute early.
    path_info = "/x\"><B>y'`\t z\x01.html";
    query_string = "q=\"><I>i</I>&r='";
    std::string page = serve();
    // The whole page is searched, so its own markup may not use a quote, an apostrophe, a
    // backquote or a tab either.
    for (const char *markup : {"<B>", "<I>", "\"", "'", "`", "\t", "\x01"})
        EXPECT_EQ(page.find(markup), std::string::npos) << markup;
    std::vector<ChooserLine> lines = lines_of(page);
    ASSERT_EQ(lines.size(), encoding_count);
    // The query's quotes and angle brackets are escaped while its "/", "&" and "=" stay, so its
    // fields still divide as before.
    EXPECT_EQ(lines[0].link,
              "/cgi-bin/toASCII.exe/x%22%3E%3CB%3Ey%27%60%09%20z%01.html?q=%22%3E%3CI%3Ei%3C/I%3E&r=%27");
}

TEST_F(Chooser, LinksEscapeWhatWouldChangeTheResourceInThePathOnly)
{
    // CGI hands the path over decoded, so a "%" in it is a plain character and becomes "%25"; a
    // bare "?" would begin a query and a bare "#" a fragment. The query arrives still encoded, so
    // its "%3F" must not turn into "%253F".
    path_info = "/a?b#c%d\\e.html";
    query_string = "x=%3F?#\\";
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    EXPECT_EQ(lines[0].link, "/cgi-bin/toASCII.exe/a%3Fb%23c%25d%5Ce.html?x=%3F?#\\");
}

TEST_F(Chooser, TheLongestQueryOfQuotesIsCarriedWholeIntoEveryLink)
{
    // Linux allows one environment string 128 KiB on 4 KiB pages, its final zero byte included.
    // The sizeof counts the 13 characters of the name and "=" plus that zero, so 131072 - 14
    // leaves 131058 bytes for the value.
    constexpr std::size_t longest_query = 128 * 1024 - sizeof "QUERY_STRING=";
    query_string.assign(longest_query, '"');
    std::string escaped;
    for (std::size_t i = 0; i < longest_query; ++i)
        escaped += "%22";
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    // Each quote grows to three bytes, so every link carries 393174 bytes of query; a failure
    // prints just the first 40 bytes of the link.
    for (const ChooserLine &line : lines)
        EXPECT_TRUE(line.link.ends_with(".exe/docs/a.html?" + escaped)) << line.link.substr(0, 40);
}

TEST_F(Chooser, TheBarsWhichcodeLinkLeadsToIt)
{
    script_name = "/cgi-bin/toMAC.exe";
    query_string = "a=1";
    std::string bar = body_of("<!--BAR WHICH-->\n", "/docs/a.html");
    std::size_t at = bar.find("<A HREF=/cgi-bin/towhichcode.exe/");
    ASSERT_NE(at, std::string::npos) << bar;
    std::string link = bar.substr(at + 8, bar.find('>', at) - at - 8);
    // The link is taken apart as a server would do it: the program up to and including ".exe", the
    // path up to the "?", then the query. The chooser runs with these parts, and its Mac line must
    // lead back to the gateway, document and query that the bar was made for.
    std::size_t path = link.find(".exe") + 4, query = link.find('?');
    script_name = link.substr(0, path);
    path_info = link.substr(path, query - path);
    query_string = link.substr(query + 1);
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    EXPECT_EQ(lines[index_of(EncodingId::mac)].link, "/cgi-bin/toMAC.exe/docs/a.html?a=1");
}

struct NameCase {
    std::string name;
    std::string script_name;
    bool        chooser;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by its name; otherwise it
// would print the bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class ChooserName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ChooserName, IsTheWhichcodeCodeNameExactly)
{
    EXPECT_EQ(names_chooser(GetParam().script_name), GetParam().chooser) << GetParam().script_name;
}

// Only the last part of the path counts, its case matters, and the "to" before the code may be
// left out.
INSTANTIATE_TEST_SUITE_P(Names, ChooserName, ::testing::Values(
    NameCase{"InCgiBin", "/cgi-bin/towhichcode.exe", true},
    NameCase{"Bare", "towhichcode.exe", true},
    NameCase{"WithoutTo", "/cgi-bin/whichcode.exe", true},
    NameCase{"OtherCase", "/cgi-bin/toWHICHCODE.exe", false},
    NameCase{"Longer", "/cgi-bin/towhichcodes.exe", false},
    NameCase{"InAFolderName", "/towhichcode.exe/toMAC.exe", false},
    NameCase{"AGateway", "/cgi-bin/to88592.exe", false},
    NameCase{"Empty", "", false}),
    [](const auto &info) { return info.param.name; });

// The bytes of each letter in the 8-bit encodings after ASCII, from the
// published code pages (tests/encodings/codepages.tsv), and its name.
struct PublishedLetter {
    std::string        name;
    // Indexed by PhraseCase::column, so the order of the file's columns and the numbers in the
    // cases below must agree.
    std::array<int, 7> bytes;  // -1 where the encoding lacks the letter
};

std::map<char32_t, PublishedLetter> published_letters()
{
    std::map<char32_t, PublishedLetter> letters;
    std::ifstream file(CODEPAGES_TSV);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("U+"))
            continue;
        std::istringstream fields(line);
        std::string codepoint, name, byte;
        std::getline(fields, codepoint, '\t');
        std::getline(fields, name, '\t');
        PublishedLetter letter{name, {}};
        for (int &b : letter.bytes) {
            std::getline(fields, byte, '\t');
            b = byte == "-" ? -1 : std::stoi(byte, nullptr, 16);
        }
        // "U+0159" loses its first two characters and the rest is read as hexadecimal, giving the
        // key 0x159.
        letters[static_cast<char32_t>(std::stoul(codepoint.substr(2), nullptr, 16))] = letter;
    }
    return letters;
}

// The phrase in an encoding: the published byte of each letter, or the letter
// without its accent where the encoding lacks it.
std::string phrase_in(int column)
{
    // Read once, at the first call. If the file does not open, the map stays empty and at() throws
    // below, so the test cannot pass without its data.
    static const std::map<char32_t, PublishedLetter> letters = published_letters();
    std::string out;
    for (char32_t c : phrase) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const PublishedLetter &letter = letters.at(c);
        // The column is checked first, since the -1 of ASCII must not index the array.
        if (column >= 0 && letter.bytes[column] >= 0) {
            out += static_cast<char>(letter.bytes[column]);
        } else {
            // The plain letter is taken from the name: "LATIN SMALL LETTER R WITH CARON" gives
            // "R", 7 characters after the start of "LETTER ", and "SMALL" adds 32 to make it "r".
            char plain = letter.name[letter.name.find("LETTER ") + 7];
            out += letter.name.find("SMALL") != std::string::npos ? static_cast<char>(plain + 32) : plain;
        }
    }
    return out;
}

struct PhraseCase {
    std::string name;
    EncodingId  encoding;
    int         column;  // of codepages.tsv; -1 for ASCII
};

void PrintTo(const PhraseCase &c, std::ostream *os) { *os << c.name; }

class ChooserPhrase : public Chooser, public ::testing::WithParamInterface<PhraseCase> {};

TEST_P(ChooserPhrase, IsWrittenInTheEncodingsOwnBytes)
{
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    EXPECT_EQ(lines[index_of(GetParam().encoding)].text, phrase_in(GetParam().column));
}

using E = EncodingId;
// UTF-8 has no row here because its line is not written in its own bytes; a test further down
// covers it.
INSTANTIATE_TEST_SUITE_P(Encodings, ChooserPhrase, ::testing::Values(
    PhraseCase{"Ascii", E::ascii, -1},
    PhraseCase{"Latin1", E::iso8859_1, 0},
    PhraseCase{"Latin2", E::iso8859_2, 1},
    PhraseCase{"Windows", E::cp1250, 2},
    PhraseCase{"Kamenicky", E::kamenicky, 3},
    PhraseCase{"PcLatin2", E::cp852, 4},
    PhraseCase{"Koi8", E::koi8cs, 5},
    PhraseCase{"Mac", E::mac, 6}),
    [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A page of several encodings cannot be labelled, and no browser takes it
// for UTF-8: the UTF-8 line is in character references, plain ASCII bytes.
TEST_F(Chooser, ItsUtf8LineIsThePhraseInCharacterReferences)
{
    std::string references;
    // The number is decimal, so U+0159 is written as 345.
    for (char32_t c : phrase)
        references += c < 0x80 ? std::string(1, static_cast<char>(c)) : "&#" + std::to_string(c) + ";";
    std::vector<ChooserLine> lines = lines_of(serve());
    ASSERT_EQ(lines.size(), encoding_count);
    const ChooserLine &utf8 = lines[index_of(EncodingId::utf8)];
    EXPECT_EQ(utf8.text, references);
    EXPECT_EQ(utf8.link, "/cgi-bin/toUTF8.exe/docs/a.html");
    EXPECT_EQ(utf8.name, "UTF-8");
}

}  // namespace
