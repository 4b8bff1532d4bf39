// A page's own declaration of its encoding: which one decides (the cases of
// prescan_cases.tsv, which the browser test reads in Chromium too), the
// labels it may use, and where each declaration's name lies, so that it can
// be renamed.
#include "gateway/declarations.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/charset_names.h"
#include "encodings/encoding_names.h"

namespace {

// --- what decides ---

struct PrescanCase {
    std::string name;
    std::string decided;  // the declaration name of what decides, or "none"
    // The bytes themselves, after unescaped has replaced the fixture's escapes.
    std::string head;
};

void PrintTo(const PrescanCase &c, std::ostream *os) { *os << c.name; }

// The head as the fixture writes it: \xNN, \t, \n, \\, and \*N:c for c N times.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char kind = text[++i];
        if (kind == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // The index stood on the "x"; it now stands on the second digit, and the loop's own
            // step moves past it.
            i += 2;
        } else if (kind == '*') {
            // For "\*1100:x" the number between the star and the colon is 1100 and the character
            // after the colon is repeated that often. The index ends on that character, so it is
            // not copied once more.
            std::size_t colon = text.find(':', i);
            out.append(std::stoul(text.substr(i + 1, colon - i - 1)), text[colon + 1]);
            i = colon + 1;
        } else {
            // Any other character stands for itself, which is how a doubled backslash gives one.
            out += kind == 't' ? '\t' : kind == 'n' ? '\n' : kind;
        }
    }
    return out;
}

std::vector<PrescanCase> prescan_cases()
{
    std::vector<PrescanCase> cases;
    std::ifstream file(PRESCAN_CASES_TSV);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Three tabs divide four columns. The third, between b and c, is not used here, and the
        // head is all that follows the last of them. Tabs and newlines inside a head have to be
        // escaped in the file, or they would divide it wrongly.
        std::size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
        cases.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), unescaped(line.substr(c + 1))});
    }
    return cases;
}

class Prescan : public ::testing::TestWithParam<PrescanCase> {};

TEST_P(Prescan, DecidesAsTheCaseSays)
{
    HeadDeclarations found;
    // The true says that the document is markup; with false only a byte order mark is looked for.
    read_declarations(GetParam().head, true, found);
    std::string decided = found.declared == EncodingId::none ? "none" : std::string(declaration_name_of(found.declared));
    EXPECT_EQ(decided, GetParam().decided);
}

INSTANTIATE_TEST_SUITE_P(Cases, Prescan, ::testing::ValuesIn(prescan_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(Prescan, TheFixtureHoldsItsCases)
{
    std::vector<PrescanCase> cases = prescan_cases();
    EXPECT_GT(cases.size(), 90u);  // a fixture that does not open would pass every case above
    // The first case proves that the byte escapes are decoded and the last that repetition is: 13
    // + 1100 + 25 makes 1138 bytes. New cases belong between these two, or the checks have to
    // change with them.
    EXPECT_EQ(cases.front().head, "\xEF\xBB\xBF<html>");
    EXPECT_EQ(cases.back().head.size(), std::string("<head><!---->").size() + 1100 + 25);
}

// --- where the names lie ---

// The names a head declares, as the texts that stand at their places.
std::vector<std::string> names_in(std::string_view head, const HeadDeclarations &found)
{
    std::vector<std::string> names;
    // The places are offsets into the head as it was read, so cutting the names out of the same
    // head checks position and length together, which a renaming depends on.
    for (std::size_t i = 0; i < found.count; ++i)
        names.emplace_back(head.substr(found.names[i].at, found.names[i].length));
    return names;
}

struct HeadCase {
    const char              *name;      // the case, as the test output shows it
    std::string              head;      // the document's first bytes
    // This may be none although names are kept, since a name that decides nothing still has its
    // place in the list.
    EncodingId               declared;  // what decides the source
    std::vector<std::string> names;     // the names kept for renaming, in order
};

void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

class Heads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Heads, EveryNameABrowserMayReadIsKeptInOrder)
{
    const HeadCase &c = GetParam();
    HeadDeclarations found;
    read_declarations(c.head, true, found);
    EXPECT_EQ(found.declared, c.declared);
    EXPECT_EQ(names_in(c.head, found), c.names);
    // The mark is reported whether or not declarations follow it.
    EXPECT_EQ(found.byte_order_mark, c.head.starts_with("\xEF\xBB\xBF"));
}

const std::string bom = "\xEF\xBB\xBF";
// The head up to 1 KiB with filler, so that what follows lands at offset at.
std::string filled_to(std::size_t at, const std::string &rest)
{
    // The opening tags take 19 bytes and the closing one 8, and filler makes up the rest: for 1001
    // that is 974 letters, so rest begins at offset 1001. The offset must be at least 27, or the
    // unsigned subtraction wraps.
    std::string head = "<html><head><title>";
    head += std::string(at - head.size() - 8, 'x');
    return head + "</title>" + rest;
}

// A byte order mark beats every name, and a meta beats an XML declaration, yet the names that lose
// are kept too. Within one meta a charset attribute beats a content, and the last of several
// charset attributes or contents wins. An unknown name is passed over and the search goes on,
// while a known name of an encoding that is lacking ends it with none. An unquoted value runs up
// to the bracket, so a self-closing slash belongs to the name.
INSTANTIATE_TEST_SUITE_P(Declarations, Heads, ::testing::Values(
    HeadCase{"none", "<html><head><title>x</title></head>", EncodingId::none, {}},
    HeadCase{"byte_order_mark", bom + "<html>", EncodingId::utf8, {}},
    HeadCase{"byte_order_mark_before_a_meta", bom + "<meta charset=windows-1250>", EncodingId::utf8,
             {"windows-1250"}},
    HeadCase{"byte_order_mark_before_an_xml_declaration",
             bom + "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n<meta charset=windows-1250>",
             EncodingId::utf8, {"windows-1250", "windows-1250"}},
    HeadCase{"xml_double_quotes", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><html>", EncodingId::iso8859_2,
             {"ISO-8859-2"}},
    HeadCase{"xml_name_with_its_white_space", "<?xml version='1.0' encoding=' windows-1250 '?>",
             EncodingId::none, {" windows-1250 "}},
    HeadCase{"xml_before_a_meta", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<meta charset=\"iso-8859-2\">",
             EncodingId::iso8859_2, {"utf-8", "iso-8859-2"}},
    HeadCase{"xml_not_at_byte_zero", " <?xml version=\"1.0\" encoding=\"utf-8\"?>", EncodingId::none, {}},
    HeadCase{"xml_unquoted_encoding", "<?xml version=\"1.0\" encoding=utf-8?>", EncodingId::none, {}},
    HeadCase{"meta_charset_self_closed", "<meta charset=utf-8/>", EncodingId::none, {"utf-8/"}},
    HeadCase{"meta_charset_spaced", "<META\n  CharSet = \" ISO-8859-2 \"  />", EncodingId::iso8859_2,
             {"ISO-8859-2"}},
    HeadCase{"meta_charset_after_other_attributes", "<meta name=x content=\"a>b\" charset=cp1250>",
             EncodingId::cp1250, {"cp1250"}},
    HeadCase{"content_with_other_parameters",
             "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250; level=1\">",
             EncodingId::cp1250, {"windows-1250"}},
    HeadCase{"content_unquoted_with_other_parameters",
             "<meta http-equiv=content-type content=text/html;charset=windows-1250;level=1>", EncodingId::cp1250,
             {"windows-1250"}},
    HeadCase{"content_charset_quoted", "<meta http-equiv=content-type content='text/html; charset=\"latin2\"'>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"content_charset_spaced", "<meta http-equiv=content-type content=\"text/html; CHARSET = utf-8 ; x\">",
             EncodingId::utf8, {"utf-8"}},
    HeadCase{"content_without_http_equiv_is_not_kept",
             "<meta content=\"text/html; charset=utf-8\"><meta charset=latin2>", EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"http_equiv_with_a_trailing_space_is_not_kept",
             "<meta http-equiv=\"Content-Type \" content=\"text/html; charset=utf-8\">", EncodingId::none, {}},
    HeadCase{"charset_attribute_and_content_both_kept", "<meta content=\"text/html; charset=utf-8\" "
             "http-equiv=content-type charset=latin2>", EncodingId::iso8859_2, {"utf-8", "latin2"}},
    HeadCase{"content_kept_after_the_charset_attribute", "<meta charset=latin2 http-equiv=content-type "
             "content=\"text/html; charset=utf-8\">", EncodingId::iso8859_2, {"latin2", "utf-8"}},
    HeadCase{"both_charset_attributes_kept", "<meta charset=latin2 charset=utf-8>", EncodingId::utf8,
             {"latin2", "utf-8"}},
    HeadCase{"a_content_before_its_http_equiv_kept_in_its_place",
             "<meta content=\"charset=utf-8\" charset=latin2 http-equiv=content-type>", EncodingId::iso8859_2,
             {"utf-8", "latin2"}},
    HeadCase{"the_last_of_early_contents", "<meta content=\"charset=utf-8\" content='charset=latin2' "
             "http-equiv=content-type>", EncodingId::iso8859_2, {"utf-8", "latin2"}},
    HeadCase{"a_late_content_beats_an_early_one", "<meta content=\"charset=utf-8\" http-equiv=content-type "
             "content='charset=latin2'>", EncodingId::iso8859_2, {"utf-8", "latin2"}},
    HeadCase{"more_early_contents_than_room", "<meta" + [] {
                 // A content counts only once an http-equiv has been seen, and here that comes
                 // after ten of them. The last one decides although the list is already full and
                 // its name is not kept. The nine copies have to be at least max_declarations, or
                 // the expected list would be wrong.
                 std::string contents;
                 for (int i = 0; i < 9; ++i)
                     contents += " content=charset=x-a";
                 return contents;
             }() + " content=charset=latin2 http-equiv=content-type>", EncodingId::iso8859_2,
             std::vector<std::string>(max_declarations, "x-a")},
    HeadCase{"an_early_content_takes_the_last_place", [] {
                 std::string metas;
                 // These fill every place but one, and the first of them decides. The last meta
                 // then has two names for the remaining place. The content stands first in the
                 // text, so it gets the place, though only the http-equiv at the end makes it
                 // count.
                 for (std::size_t i = 0; i + 1 < max_declarations; ++i)
                     metas += "<meta charset=cp1250>";
                 return metas + "<meta content=charset=utf-8 charset=latin2 http-equiv=content-type>";
             }(), EncodingId::cp1250, [] {
                 std::vector<std::string> names(max_declarations - 1, "cp1250");
                 names.push_back("utf-8");
                 return names;
             }()},
    HeadCase{"an_unknown_name_is_kept", "<meta charset=x-unknown><meta charset=utf-8>", EncodingId::utf8,
             {"x-unknown", "utf-8"}},
    HeadCase{"a_lacking_encodings_name_is_kept", "<meta charset=koi8-r><meta charset=utf-8>", EncodingId::none,
             {"koi8-r", "utf-8"}},
    HeadCase{"a_bare_charset_attribute_keeps_nothing", "<meta charset><meta charset=utf-8>", EncodingId::utf8,
             {"utf-8"}},
    HeadCase{"an_empty_charset_keeps_its_place", "<meta charset=\"\">", EncodingId::none, {""}},
    HeadCase{"a_meta_without_a_declaration", "<meta name=author content=x><meta charset=l2>",
             EncodingId::iso8859_2, {"l2"}},
    HeadCase{"meta_in_a_comment_is_not_kept", "<!-- <meta charset=utf-8> --><meta charset=latin2>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"meta_in_a_title_is_not_kept", "<title><meta charset=utf-8></title><meta charset=latin2>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"meta_in_a_script_is_not_kept", "<script>x='<meta charset=utf-8>'</script><meta charset=latin2>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"a_tag_that_never_ends_ends_the_search", "<p class=\"a><meta charset=utf-8>", EncodingId::none, {}},
    HeadCase{"a_meta_ending_at_byte_1024", filled_to(1024 - 23, "<meta charset=\"latin2\">"),
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"a_meta_ending_after_byte_1024", filled_to(1024 - 22, "<meta charset=\"latin2\">"),
             EncodingId::none, {}},
    HeadCase{"a_meta_after_byte_1024", filled_to(1100, "<meta charset=latin2>"), EncodingId::none, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Declarations, AtMostTheirLimitOfNamesIsKeptAndTheFirstStillDecides)
{
    // Three names in one meta, the last of which decides, so the first three places are taken
    // before the loop's metas begin.
    std::string head = "<meta charset=latin2 charset=cp1250 charset=utf-8>";
    for (std::size_t i = 0; i < max_declarations + 3; ++i)
        head += "<meta charset=cp1250>";
    HeadDeclarations found;
    read_declarations(head, true, found);
    EXPECT_EQ(found.declared, EncodingId::utf8);
    ASSERT_EQ(found.count, max_declarations);
    // Place 3 belongs to the loop's first meta, so the last place belongs to meta number
    // max_declarations - 4, counted from 0. Each of these metas is 21 bytes long and its name
    // begins 14 bytes in. With a limit of 8, the last name would lie 4 * 21 + 14 = 98 bytes after
    // the first of them begins.
    EXPECT_EQ(found.names[max_declarations - 1].at, head.find("<meta charset=cp1250>") +
                                                         (max_declarations - 4) * 21 + 14);
}

TEST(Declarations, PlainTextHasOnlyItsByteOrderMark)
{
    HeadDeclarations found;
    // In plain text a tag is only text, so nothing decides and there is nothing to rename.
    read_declarations("<meta charset=latin2>", false, found);
    EXPECT_EQ(found.declared, EncodingId::none);
    EXPECT_EQ(found.count, 0u);
    // With the mark in front the text is UTF-8, but the two declarations after it are still not
    // kept.
    read_declarations(bom + "<?xml version='1.0' encoding='latin2'?><meta charset=latin2>", false, found);
    EXPECT_EQ(found.declared, EncodingId::utf8);
    EXPECT_TRUE(found.byte_order_mark);
    EXPECT_EQ(found.count, 0u);
}

TEST(Declarations, NothingBeyondTheFirst1024BytesIsRead)
{
    // The meta begins at 1010 and ends at 1033, so only its first 14 bytes, up to the equals sign,
    // lie within the limit. Reading the longer head must give the same as reading one cut at the
    // limit: half a tag declares nothing.
    std::string head = filled_to(1010, "<meta charset=\"latin2\">");
    HeadDeclarations whole, cut;
    read_declarations(head, true, whole);
    read_declarations(head.substr(0, declaration_head_bytes), true, cut);
    EXPECT_EQ(whole.declared, EncodingId::none);
    EXPECT_EQ(cut.declared, EncodingId::none);
    EXPECT_EQ(whole.count, 0u);
    // Nor is the end of a text element's text.
    std::string title = "<title>" + std::string(1100, 'x') + "</title><meta charset=latin2>";
    read_declarations(title, true, whole);
    EXPECT_EQ(whole.declared, EncodingId::none);
}

// --- the labels ---

struct LabelCase {
    // Both the kind and the encoding are compared; a lacking name carries none as its encoding.
    NameLookup                meant;
    std::vector<const char *> labels;
};

TEST(WebLabels, EachLabelNamesWhatAPrescanReadsInAnyCase)
{
    // Lacking means that the label is known but that there is no encoding here to read it with.
    // This is a different answer from unknown, because a prescan stops at the one and goes on
    // after the other.
    const NameLookup lacking{NameKind::lacking, EncodingId::none};
    const std::vector<LabelCase> cases = {
        {{NameKind::encoding, EncodingId::cp1250}, {"windows-1250", "cp1250", "x-cp1250"}},
        {{NameKind::encoding, EncodingId::iso8859_2},
         {"iso-8859-2", "iso8859-2", "iso_8859-2", "iso88592", "latin2", "l2", "csisolatin2", "iso-ir-101",
          "iso_8859-2:1987"}},
        {{NameKind::encoding, EncodingId::utf8},
         {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}},
        // A page whose declaration can be read as ASCII is not UTF-16.
        {{NameKind::encoding, EncodingId::utf8},
         {"utf-16", "utf-16le", "utf-16be", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2", "unicodefeff",
          "unicodefffe"}},
        {{NameKind::encoding, EncodingId::windows1252},
         {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591",
          "iso_8859-1:1987", "iso-ir-100", "latin1", "l1", "csisolatin1", "ibm819", "cp819", "us-ascii", "ascii",
          "ansi_x3.4-1968", "x-user-defined"}},
        {{NameKind::encoding, EncodingId::cp852}, {"ibm852", "cp852", "852"}},
        {{NameKind::encoding, EncodingId::mac}, {"x-mac-ce", "x-mac-centraleurroman", "maccentraleurope"}},
        {{NameKind::encoding, EncodingId::kamenicky}, {"keybcs2"}},
        {{NameKind::encoding, EncodingId::koi8cs}, {"koi8-cs"}},
        {lacking, {"koi8-r", "koi8", "koi", "mac", "macintosh", "iso-8859-15", "l9", "windows-1251", "gbk",
                   "shift_jis", "iso-2022-kr", "replacement", "ibm866", "iso-8859-16"}},
    };
    for (const LabelCase &c : cases) {
        for (const char *label : c.labels) {
            std::string upper(label);
            // The cast to unsigned char keeps the argument in the range toupper is defined for, as
            // a plain char may be negative.
            for (char &ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            for (const std::string &name : {std::string(label), upper}) {
                NameLookup found = find_web_label(name);
                EXPECT_EQ(found.kind, c.meant.kind) << name;
                EXPECT_EQ(found.id, c.meant.id) << name;
            }
        }
    }
}

// The match is exact apart from case, so one space before or after a label makes it unknown.
// Trimming is up to the reader of the attribute: a spaced charset attribute in the cases above is
// kept without its spaces, while the name in an XML declaration keeps them and decides nothing.
TEST(WebLabels, NamesTheWebDoesNotGiveAreUnknown)
{
    // Names of the registry and of iconv, near misses, white space, and bytes that do not fold.
    for (const char *name : {"", "88592", "Win", "latin-2", "iso-8859-2 ", " utf-8", "iso 8859-2", "utf_8",
                             "KEYBCS2x", "il2", "Kamenici", "ms-ee", "cp1282", "x-mac-ce\xC1",
                             "x-mac-centraleurromanxxxxxxxxxxxxxxxxxxxxxxxx"})
        EXPECT_EQ(find_web_label(name).kind, NameKind::unknown) << '"' << name << '"';
}

TEST(WebLabels, EveryDeclarationNameReadsBackAsWhatWasWritten)
{
    for (std::size_t i = 0; i < encoding_count; ++i) {
        // The cast relies on the encodings being numbered from 0 without a gap, up to
        // encoding_count.
        auto id = static_cast<EncodingId>(i);
        std::string_view name = declaration_name_of(id);
        EXPECT_FALSE(name.empty()) << i;
        // ASCII and ISO-8859-1 read back as windows-1252, which reads every
        // byte either writes as they mean it.
        NameLookup back = find_web_label(name);
        bool latin = id == EncodingId::ascii || id == EncodingId::iso8859_1;
        // A page whose declaration has been renamed must be read back as the encoding it was
        // written in, so each name given out here has to be a label that find_web_label knows.
        EXPECT_EQ(back.id, latin ? EncodingId::windows1252 : id) << name;
    }
    EXPECT_EQ(declaration_name_of(EncodingId::cp1250), "windows-1250");
    EXPECT_EQ(declaration_name_of(EncodingId::kamenicky), "KEYBCS2");
    // An encoding can have a name for declarations and none as a charset, so a caller of
    // charset_name_of has to expect an empty result.
    EXPECT_EQ(charset_name_of(EncodingId::kamenicky), "");
    EXPECT_EQ(charset_name_of(EncodingId::windows1252), "windows-1252");
}

}  // namespace
