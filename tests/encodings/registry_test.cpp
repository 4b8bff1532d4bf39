/*
 * Pins down which encoding a name selects and how the label table lines up with the EncodingId
 * values. The parameterised cases send names through find_encoding; the plain tests compare
 * labels_of, index_of and the two encoding counts. A change to the aliases or their order shows up
 * in the first group, a moved or added encoding in the second.
 */
#include "encodings/registry.h"

#include <gtest/gtest.h>

#include "support/case_printing.h"

namespace {

struct LookupCase {
    std::string_view name;
    EncodingId       expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookupCase.
void PrintTo(const LookupCase &c, std::ostream *os) { *os << shown(c.name); }

class FindEncoding : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindEncoding, TakesTheFirstAliasContainedOrEqualIgnoringCase)
{
    EXPECT_EQ(find_encoding(GetParam().name), GetParam().expected) << GetParam().name;
}

using E = EncodingId;
// An alias inside a longer name must match in case, while a name equal to an alias may differ in
// case: "Windows-1250" and "win" are found, "windows-1250" is not. The order of the aliases
// decides when several are contained, so "UTF-8 Latin2" gives cp852. A short alias also catches
// longer names, as "MASCOT" does for ASCII.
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
    LookupCase{"m\xc1" "c", E::none}));             // bytes above 0x7F never fold

TEST(EncodingLabels, UTF8IsTheNinthEncodingAfterTheEightOfOneByte)
{
    EXPECT_EQ(encoding_count, byte_encoding_count + 1);
    // Loops that stop at byte_encoding_count therefore leave UTF-8 out.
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
    // Fails when an earlier alias catches a code name. An unknown name fails too, since none has
    // the index encoding_count, which i never reaches.
    for (std::size_t i = 0; i < encoding_count; ++i)
        EXPECT_EQ(index_of(find_encoding(encoding_labels[i].code_name)), i) << encoding_labels[i].code_name;
}

// None has no row: its labels are empty and its index lies past the tables.
TEST(EncodingLabels, NoneHasEmptyLabelsAndNoRow)
{
    static_assert(index_of(EncodingId::none) == encoding_count);
    static_assert(labels_of(EncodingId::none).code_name.empty());
    EXPECT_EQ(labels_of(EncodingId::none).code_name, "");
    EXPECT_EQ(labels_of(EncodingId::none).display_name, "");
    EXPECT_EQ(labels_of(EncodingId::none).short_name, "");
    EXPECT_EQ(index_of(EncodingId::none), encoding_count);
    EXPECT_EQ(labels_of(EncodingId::mac).code_name, "MAC");
}

}  // namespace
