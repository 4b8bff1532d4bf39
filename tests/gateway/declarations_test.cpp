// A page's own declaration of its encoding: which one decides, the labels it
// may use, and where each declaration's name lies, so that it can be renamed.
#include "gateway/declarations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/charset_names.h"

namespace {

// The names a head declares, as the texts that stand at their places.
std::vector<std::string> names_in(std::string_view head, const HeadDeclarations &found)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < found.count; ++i)
        names.emplace_back(head.substr(found.names[i].at, found.names[i].length));
    return names;
}

struct HeadCase {
    const char              *name;      // the case, as the test output shows it
    std::string              head;      // the document's first bytes
    EncodingId               declared;  // what decides the source
    std::vector<std::string> names;     // the names kept for renaming, in order
};

void PrintTo(const HeadCase &c, std::ostream *os) { *os << c.name; }

class Heads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Heads, TheFirstDeclarationDecidesAndEveryNameIsFound)
{
    const HeadCase &c = GetParam();
    HeadDeclarations found;
    read_declarations(c.head, true, found);
    EXPECT_EQ(found.declared, c.declared);
    EXPECT_EQ(names_in(c.head, found), c.names);
    EXPECT_EQ(found.byte_order_mark, c.head.starts_with("\xEF\xBB\xBF"));
}

const std::string bom = "\xEF\xBB\xBF";
// The head up to 1 KiB with filler, so that what follows lands at offset at.
std::string filled_to(std::size_t at, const std::string &rest)
{
    std::string head = "<html><head><title>";
    head += std::string(at - head.size() - 8, 'x');
    return head + "</title>" + rest;
}

INSTANTIATE_TEST_SUITE_P(Declarations, Heads, ::testing::Values(
    HeadCase{"none", "<html><head><title>x</title></head>", EncodingId::none, {}},
    HeadCase{"byte_order_mark", bom + "<html>", EncodingId::utf8, {}},
    HeadCase{"byte_order_mark_before_a_meta", bom + "<meta charset=windows-1250>", EncodingId::utf8,
             {"windows-1250"}},
    HeadCase{"xml_double_quotes", "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><html>", EncodingId::iso8859_2,
             {"ISO-8859-2"}},
    HeadCase{"xml_single_quotes_and_spaces", "<?xml version='1.0' encoding = 'windows-1250' ?>",
             EncodingId::cp1250, {"windows-1250"}},
    HeadCase{"xml_before_a_meta", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<meta charset=\"iso-8859-2\">",
             EncodingId::utf8, {"utf-8", "iso-8859-2"}},
    HeadCase{"xml_not_at_byte_zero", " <?xml version=\"1.0\" encoding=\"utf-8\"?>", EncodingId::none, {}},
    HeadCase{"xml_without_encoding", "<?xml version=\"1.0\"?><meta charset=latin2>", EncodingId::iso8859_2,
             {"latin2"}},
    HeadCase{"xml_unquoted_encoding", "<?xml version=\"1.0\" encoding=utf-8?>", EncodingId::none, {}},
    HeadCase{"meta_charset_double", "<meta charset=\"windows-1250\">", EncodingId::cp1250, {"windows-1250"}},
    HeadCase{"meta_charset_single", "<meta charset='iso-8859-2'>", EncodingId::iso8859_2, {"iso-8859-2"}},
    HeadCase{"meta_charset_unquoted", "<meta charset=utf-8>", EncodingId::utf8, {"utf-8"}},
    HeadCase{"meta_charset_self_closed", "<meta charset=utf-8/>", EncodingId::none, {"utf-8/"}},
    HeadCase{"meta_charset_spaced", "<META\n  CharSet = \" ISO-8859-2 \"  />", EncodingId::iso8859_2,
             {"ISO-8859-2"}},
    HeadCase{"meta_charset_after_other_attributes", "<meta name=x content=\"a>b\" charset=cp1250>",
             EncodingId::cp1250, {"cp1250"}},
    HeadCase{"http_equiv_first", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">",
             EncodingId::iso8859_2, {"ISO-8859-2"}},
    HeadCase{"http_equiv_last", "<meta content='text/html;charset=windows-1250' HTTP-EQUIV=content-type>",
             EncodingId::cp1250, {"windows-1250"}},
    HeadCase{"http_equiv_unquoted", "<meta http-equiv=content-type content=text/html;charset=utf-8>",
             EncodingId::utf8, {"utf-8"}},
    HeadCase{"content_charset_quoted", "<meta http-equiv=content-type content='text/html; charset=\"latin2\"'>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"content_charset_spaced", "<meta http-equiv=content-type content=\"text/html; CHARSET = utf-8 ; x\">",
             EncodingId::utf8, {"utf-8"}},
    HeadCase{"content_charset_without_equals_then_with", "<meta http-equiv=content-type content=\"charset; "
             "charset=latin2\">", EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"content_charset_empty", "<meta http-equiv=content-type content=\"text/html; charset=\">"
             "<meta charset=utf-8>", EncodingId::utf8, {"utf-8"}},
    HeadCase{"content_without_http_equiv", "<meta content=\"text/html; charset=utf-8\"><meta charset=latin2>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"http_equiv_of_another_kind", "<meta http-equiv=refresh content=\"5; charset=utf-8\">",
             EncodingId::none, {}},
    HeadCase{"charset_attribute_wins_over_content", "<meta content=\"text/html; charset=utf-8\" "
             "http-equiv=content-type charset=latin2>", EncodingId::iso8859_2, {"utf-8", "latin2"}},
    HeadCase{"first_meta_decides_even_when_unknown", "<meta charset=x-unknown><meta charset=utf-8>",
             EncodingId::none, {"x-unknown", "utf-8"}},
    HeadCase{"a_meta_without_a_declaration_does_not_decide", "<meta name=author content=x><meta charset=l2>",
             EncodingId::iso8859_2, {"l2"}},
    HeadCase{"a_bare_charset_attribute_declares_nothing_known", "<meta charset><meta charset=utf-8>",
             EncodingId::none, {"utf-8"}},
    HeadCase{"an_empty_charset_keeps_its_place", "<meta charset=\"\">", EncodingId::none, {""}},
    HeadCase{"the_first_of_two_charset_attributes", "<meta charset=latin2 charset=utf-8>", EncodingId::iso8859_2,
             {"latin2"}},
    HeadCase{"meta_in_a_comment", "<!-- <meta charset=utf-8> --><meta charset=latin2>", EncodingId::iso8859_2,
             {"latin2"}},
    HeadCase{"meta_in_another_tags_value", "<img alt=\"<meta charset=utf-8>\"><meta charset=latin2>",
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"meta_in_an_end_tag", "</p meta charset=utf-8><meta charset=latin2>", EncodingId::iso8859_2,
             {"latin2"}},
    HeadCase{"metadata_is_not_meta", "<metadata charset=utf-8><meta charset=latin2>", EncodingId::iso8859_2,
             {"latin2"}},
    HeadCase{"an_unclosed_comment_ends_the_search", "<!-- <meta charset=utf-8>", EncodingId::none, {}},
    HeadCase{"a_tag_that_never_ends_ends_the_search", "<p class=\"a><meta charset=utf-8>", EncodingId::none, {}},
    HeadCase{"a_lone_less_than", "a < b <meta charset=cp1250>", EncodingId::cp1250, {"cp1250"}},
    HeadCase{"a_meta_ending_at_byte_1024", filled_to(1024 - 23, "<meta charset=\"latin2\">"),
             EncodingId::iso8859_2, {"latin2"}},
    HeadCase{"a_meta_ending_after_byte_1024", filled_to(1024 - 22, "<meta charset=\"latin2\">"),
             EncodingId::none, {}},
    HeadCase{"a_meta_after_byte_1024", filled_to(1100, "<meta charset=latin2>"), EncodingId::none, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Declarations, AtMostTheirLimitOfNamesIsKeptAndTheFirstStillDecides)
{
    std::string head;
    for (std::size_t i = 0; i < max_declarations + 3; ++i)
        head += "<meta charset=cp1250>";
    HeadDeclarations found;
    read_declarations(head, true, found);
    EXPECT_EQ(found.declared, EncodingId::cp1250);
    ASSERT_EQ(found.count, max_declarations);
    EXPECT_EQ(found.names[max_declarations - 1].at, (max_declarations - 1) * 21 + 14);
}

TEST(Declarations, PlainTextHasOnlyItsByteOrderMark)
{
    HeadDeclarations found;
    read_declarations("<meta charset=latin2>", false, found);
    EXPECT_EQ(found.declared, EncodingId::none);
    EXPECT_EQ(found.count, 0u);
    read_declarations(bom + "<meta charset=latin2>", false, found);
    EXPECT_EQ(found.declared, EncodingId::utf8);
    EXPECT_TRUE(found.byte_order_mark);
    EXPECT_EQ(found.count, 0u);
}

TEST(Declarations, NothingBeyondTheFirst1024BytesIsRead)
{
    std::string head = filled_to(1010, "<meta charset=\"latin2\">");
    HeadDeclarations whole, cut;
    read_declarations(head, true, whole);
    read_declarations(head.substr(0, declaration_head_bytes), true, cut);
    EXPECT_EQ(whole.declared, EncodingId::none);
    EXPECT_EQ(cut.declared, EncodingId::none);
    EXPECT_EQ(whole.count, 0u);
}

// The labels of the web's encoding standard for the encodings Tessaline
// knows, and the names of its two encodings that have none.
struct LabelCase {
    EncodingId               id;
    std::vector<const char *> labels;
};

TEST(CharsetLabels, EachLabelNamesItsEncodingInAnyCase)
{
    const std::vector<LabelCase> cases = {
        {EncodingId::cp1250, {"windows-1250", "cp1250", "x-cp1250"}},
        {EncodingId::iso8859_2, {"iso-8859-2", "iso8859-2", "iso_8859-2", "iso88592", "latin2", "l2", "csisolatin2",
                                 "iso-ir-101", "iso_8859-2:1987"}},
        {EncodingId::utf8, {"utf-8", "utf8", "unicode-1-1-utf-8"}},
        {EncodingId::iso8859_1, {"iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591", "iso_8859-1:1987",
                                 "iso-ir-100", "latin1", "l1", "csisolatin1", "ibm819", "cp819"}},
        {EncodingId::ascii, {"us-ascii", "ascii"}},
        {EncodingId::cp852, {"ibm852", "cp852", "852"}},
        {EncodingId::mac, {"x-mac-ce", "x-mac-centraleurroman", "maccentraleurope"}},
        {EncodingId::kamenicky, {"keybcs2"}},
        {EncodingId::koi8cs, {"koi8-cs"}},
    };
    for (const LabelCase &c : cases) {
        for (const char *label : c.labels) {
            EXPECT_EQ(find_charset_label(label), c.id) << label;
            std::string upper(label);
            for (char &ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(find_charset_label(upper), c.id) << upper;
        }
    }
}

TEST(CharsetLabels, NamesTheWebDoesNotGiveThemAreUnknown)
{
    // Names MYCHARSET knows, near misses, and encodings Tessaline does not have.
    for (const char *name : {"", "88592", "Win", "windows-1252", "cp1252", "latin-2", "iso-8859-2 ", "utf-16",
                             "koi8-r", "KEYBCS2x", "x-user-defined", "il2", "MAC"})
        EXPECT_EQ(find_charset_label(name), EncodingId::none) << '"' << name << '"';
}

TEST(CharsetLabels, EveryEncodingHasADeclarationName)
{
    for (std::size_t i = 0; i < encoding_count; ++i) {
        auto id = static_cast<EncodingId>(i);
        std::string_view name = declaration_name_of(id);
        EXPECT_FALSE(name.empty()) << i;
        // A page that was given the name reads back as the same encoding.
        EXPECT_EQ(find_charset_label(name), id) << name;
    }
    EXPECT_EQ(declaration_name_of(EncodingId::cp1250), "windows-1250");
    EXPECT_EQ(declaration_name_of(EncodingId::kamenicky), "KEYBCS2");
    EXPECT_EQ(charset_name_of(EncodingId::kamenicky), "");
}

}  // namespace
