/*
 * Checks the two ways a name is turned into an encoding, and the label table both are held
 * against. The registry's lookup accepts a name that merely contains an alias, while the lookup
 * for settings wants the whole name and also says why it found nothing. Tables of cases pin down
 * single names; loops over the label and alias tables then check that the lookups agree with the
 * tables and, where they differ from each other, that the web's meaning of the name accounts for
 * it.
 */
#include "encodings/registry.h"

#include <gtest/gtest.h>

#include "encodings/encoding_names.h"

#include "support/case_printing.h"

namespace {

struct LookupCase {
    std::string_view name;
    EncodingId       expected;
};

// GoogleTest finds this by the argument's namespace and uses it when it prints a parameter;
// without it the struct would appear as raw bytes.
void PrintTo(const LookupCase &c, std::ostream *os) { *os << shown(c.name); }

class FindEncoding : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindEncoding, TakesTheFirstAliasContainedOrEqualIgnoringCase)
{
    EXPECT_EQ(find_encoding(GetParam().name), GetParam().expected) << GetParam().name;
}

using E = EncodingId;
// Containment minds case and equality does not, which explains the pairs that look alike.
// "Windows-1250" contains an alias and "windows-1250" does not, yet "win" matches because it is a
// whole alias in another case. Alias order decides when several fit: "UTF-8 Latin2" contains names
// of two encodings and gives CP852, whose alias comes first. A new alias can therefore change the
// result of longer names that happen to contain it.
INSTANTIATE_TEST_SUITE_P(Names, FindEncoding, ::testing::Values(
    LookupCase{"", E::none},
    LookupCase{"88592", E::iso8859_2},
    LookupCase{"cp1250", E::cp1250},
    LookupCase{"KOI8CS", E::koi8cs},
    LookupCase{"Koi8-CS", E::koi8cs},
    LookupCase{"MAC", E::mac},
    LookupCase{"MacCE", E::mac},
    LookupCase{"MS Win", E::cp1250},
    LookupCase{"PC Latin2", E::cp852},
    LookupCase{"ISOLatin2", E::iso8859_2},          // ahead of the "Latin2" it contains
    LookupCase{"latin2", E::cp852},
    LookupCase{"ISO-8859-15", E::iso8859_1},
    LookupCase{"MASCOT", E::ascii},
    LookupCase{"Kamenicky", E::kamenicky},
    LookupCase{"kamenicky", E::none},
    LookupCase{"windows-1250", E::none},
    LookupCase{"Windows-1250", E::cp1250},
    LookupCase{"il1", E::none}, LookupCase{"pc2", E::none}, LookupCase{"koi", E::none},
    LookupCase{"asc", E::ascii}, LookupCase{"il2", E::iso8859_2}, LookupCase{"win", E::cp1250},
    LookupCase{"kam", E::kamenicky}, LookupCase{"mac", E::mac},
    // UTF-8's names come after every other, so that no name changes encoding.
    LookupCase{"utf-8", E::utf8},
    LookupCase{"UTF8", E::utf8},
    LookupCase{"Utf8", E::utf8},
    LookupCase{"xUTF-8y", E::utf8},
    LookupCase{"utf-8y", E::none},
    LookupCase{"UTF-8 Latin2", E::cp852},
    LookupCase{"UTF-16", E::none},
    LookupCase{"US-ASCII", E::ascii},
    LookupCase{"x88592y", E::iso8859_2},
    LookupCase{" 88592 ", E::iso8859_2},
    LookupCase{"m\xc1" "c", E::none},              // bytes above 0x7F never fold
    LookupCase{"Macintosh", E::mac},                 // what the web calls Mac Roman
    LookupCase{"windows-1252", E::none},             // windows-1252 has no name here
    LookupCase{"CP1252", E::none}));

TEST(EncodingLabels, UTF8IsTheNinthEncodingAfterTheEightOfOneByte)
{
    EXPECT_EQ(encoding_count, byte_encoding_count + 1);
    // Indexes start at 0, so an index equal to the number of one-byte encodings is the place right
    // after the last of them.
    EXPECT_EQ(index_of(E::utf8), byte_encoding_count);
    EXPECT_FALSE(is_byte_encoding(E::utf8));
    EXPECT_FALSE(is_byte_encoding(E::none));
    EXPECT_TRUE(is_byte_encoding(E::mac));
    const EncodingLabels &utf8 = labels_of(E::utf8);
    EXPECT_EQ(utf8.code_name, "UTF8");
    EXPECT_EQ(utf8.display_name, "UTF-8");
    EXPECT_EQ(utf8.short_name, "utf");
}

TEST(EncodingLabels, EveryCodeNameSelectsItsOwnEncoding)
{
    // A round trip from row to code name to lookup and back to the row. It fails if a code name
    // contains an alias of another encoding that stands earlier in the list.
    for (std::size_t i = 0; i < encoding_count; ++i)
        EXPECT_EQ(index_of(find_encoding(encoding_labels[i].code_name)), i) << encoding_labels[i].code_name;
}

// None has no row: its labels are empty and its index lies past every table.
TEST(EncodingLabels, NoneHasEmptyLabelsAndNoRow)
{
    // The static_asserts also require both functions to be usable in constant expressions; the
    // same facts are checked again below at run time.
    static_assert(index_of(EncodingId::none) == source_encoding_count);
    static_assert(labels_of(EncodingId::none).code_name.empty());
    EXPECT_EQ(labels_of(EncodingId::none).code_name, "");
    EXPECT_EQ(labels_of(EncodingId::none).display_name, "");
    EXPECT_EQ(labels_of(EncodingId::none).short_name, "");
    EXPECT_EQ(index_of(EncodingId::none), source_encoding_count);
    // A real encoding still has its labels, so the empty ones above belong to none and are not
    // what every id gets.
    EXPECT_EQ(labels_of(EncodingId::mac).code_name, "MAC");
}

// --- the names of settings ---

struct SettingCase {
    std::string_view name;
    NameKind         kind;
    // E::none in every row whose kind is not encoding.
    EncodingId       id;
};

void PrintTo(const SettingCase &c, std::ostream *os) { *os << shown(c.name); }

class SettingName : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingName, IsTheWholeNameWithOneMeaning)
{
    NameLookup found = find_setting_name(GetParam().name);
    EXPECT_EQ(found.kind, GetParam().kind) << GetParam().name;
    EXPECT_EQ(found.id, GetParam().id) << GetParam().name;
    // The shorter call returns only the id, so through it a lacking name and an unknown one look
    // the same; the kind has to be checked on the full result above.
    EXPECT_EQ(setting_encoding(GetParam().name), GetParam().id);
}

// Short names for the rows below. Both lacking and unknown come with no encoding: "koi8-r" is
// recognised but has none here, while "latin-2" is not recognised at all.
constexpr NameKind known = NameKind::encoding, lacking = NameKind::lacking, unknown = NameKind::unknown;

// Several names also stand in the registry's table above with another result, and the difference
// is intended: "latin2" is CP852 there and ISO-8859-2 here, "Macintosh" is the Mac encoding there
// and lacking here, and "x88592y" matches there by containment but is unknown here.
INSTANTIATE_TEST_SUITE_P(Names, SettingName, ::testing::Values(
    SettingCase{"88592", known, E::iso8859_2},
    SettingCase{" 88592\t", known, E::iso8859_2},       // the white space around goes
    SettingCase{"latin2", known, E::iso8859_2},           // iconv's and the web's, not the registry's CP852
    SettingCase{"Latin2", known, E::iso8859_2},
    SettingCase{"LATIN2", known, E::iso8859_2},
    SettingCase{"l2", known, E::iso8859_2},
    SettingCase{"PCLatin2", known, E::cp852},
    SettingCase{"ibm852", known, E::cp852},
    SettingCase{"windows-1250", known, E::cp1250},
    SettingCase{"MS-EE", known, E::cp1250},
    SettingCase{"Windows", known, E::cp1250},
    SettingCase{"MAC", known, E::mac},                   // the Mac gateway's code name
    SettingCase{"mac-centraleurope", known, E::mac},
    SettingCase{"Kamenici", known, E::kamenicky},
    SettingCase{"KOI8CS", known, E::koi8cs},
    SettingCase{"ISO-8859-1", known, E::iso8859_1},      // iconv's meaning, where a browser reads windows-1252
    SettingCase{"latin1", known, E::iso8859_1},
    SettingCase{"US-ASCII", known, E::ascii},
    SettingCase{"ascii", known, E::ascii},
    SettingCase{"windows-1252", known, E::windows1252},
    SettingCase{"CP1252", known, E::windows1252},
    SettingCase{"x-cp1252", known, E::windows1252},
    SettingCase{"unicode20utf8", known, E::utf8},
    SettingCase{"Macintosh", lacking, E::none},          // Mac Roman for the web and iconv
    SettingCase{"Koi8", lacking, E::none},               // KOI8-R for the web
    SettingCase{"koi8-r", lacking, E::none},
    SettingCase{"latin-2", unknown, E::none},
    SettingCase{"MacCE", unknown, E::none},              // the registry's containment is MYCHARSET's only
    SettingCase{"x88592y", unknown, E::none},
    SettingCase{"utf-16", unknown, E::none},             // a pre-scan's reading, not a setting
    SettingCase{"x-user-defined", unknown, E::none},
    SettingCase{"", unknown, E::none},
    SettingCase{"iso-8859-2 iso-8859-2 iso-8859-2", unknown, E::none}),
    [](const auto &info) {
        // GoogleTest allows only letters, digits and underscores in these names and wants each one
        // unique. Other bytes become underscores, and the index keeps names apart and gives the
        // empty one a name: "MS-EE" at index 9 becomes "n9_MS_EE". The cast is needed because
        // isalnum is undefined for a negative char.
        std::string name;
        for (char c : info.param.name)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return "n" + std::to_string(info.index) + "_" + name;
    });

TEST(SettingName, EveryCodeNameNamesItsGatewaysEncoding)
{
    // The same round trip as for the registry, here by whole name, so a code name means the same
    // encoding through either lookup.
    for (std::size_t i = 0; i < encoding_count; ++i)
        EXPECT_EQ(index_of(setting_encoding(encoding_labels[i].code_name)), i) << encoding_labels[i].code_name;
}

// A name of the registry is a setting's name of the same encoding, unless
// the web gives it another encoding's meaning.
TEST(SettingName, TheRegistrysNamesKeepTheirMeaningWhereTheWebGivesNoOther)
{
    for (const EncodingName &alias : encoding_aliases) {
        NameLookup web = find_web_label(alias.name);
        NameLookup setting = find_setting_name(alias.name);
        // Only a disagreement needs an excuse. "Latin2" is CP852 in the registry and ISO-8859-2 as
        // a setting, so the web must know the name and must not mean CP852 by it. A name the web
        // knows but which has no encoding here passes the first check too, as its kind is lacking
        // and not unknown.
        if (setting.id != alias.id) {
            EXPECT_NE(web.kind, NameKind::unknown) << alias.name;
            EXPECT_NE(web.id, alias.id) << alias.name;
        }
    }
}

}  // namespace
