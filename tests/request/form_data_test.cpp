/*
 * Checks how form data is split into name and value pairs, how the pieces are decoded, and how
 * many allocations that takes. The fixture keeps one list of fields for the whole test and
 * releases it at the end. Parsing appends to that list, so a test that wants just its own pairs
 * has to release the list first, as the decode helper does. The allocation tests discard the count
 * so far before the call they measure.
 */
#include "request/form_data.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/request.h"
#include "support/allocation_failure.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the texts into strings of their own, so the result outlives a release of the list. The
// texts are read as C strings, so a decoded zero byte cuts the copy there.
Pairs decoded_fields(const FormFields &fields)
{
    Pairs pairs;
    for (const FormField &f : fields)
        pairs.emplace_back(f.name, f.value);
    return pairs;
}

class FormData : public ::testing::Test {
protected:
    void TearDown() override { release_form_fields(form_fields); }

    Pairs decode(std::string_view data)
    {
        // Without this, a second call in one test would also return the pairs of the first.
        release_form_fields(form_fields);
        EXPECT_EQ(parse_form_data(form_fields, data.data(), data.size()), 0);
        return decoded_fields(form_fields);
    }

    FormFields form_fields{};
};

struct DecodeCase {
    std::string_view data;
    Pairs            expected;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << shown(c.data); }

class FormDataDecoding : public FormData, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(FormDataDecoding, SplitsOnRawBytesThenDecodesEachPiece)
{
    EXPECT_EQ(decode(GetParam().data), GetParam().expected) << GetParam().data;
}

// A name runs to the next "=" and a value to the next "&", so "a&b=2" is one pair named "a&b", and
// a rest without "=" gives no pair. Splitting comes before decoding, which is why "%26" stays
// inside its value. A "%" takes the two bytes after it as digits, and a byte that is no digit
// counts as 0: "%%41" becomes 0*16+4, the byte 4, followed by a plain "1".
INSTANTIATE_TEST_SUITE_P(Cases, FormDataDecoding, ::testing::Values(
    DecodeCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    DecodeCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    DecodeCase{"a=1&b", {{"a", "1"}}},
    DecodeCase{"a=1&", {{"a", "1"}}},
    DecodeCase{"&", {}},
    DecodeCase{"a", {}},
    DecodeCase{"", {}},
    DecodeCase{"a&b=2", {{"a&b", "2"}}},
    DecodeCase{"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
    DecodeCase{"=x", {{"", "x"}}},
    DecodeCase{"a=", {{"a", ""}}},
    DecodeCase{"a=b=c", {{"a", "b=c"}}},
    DecodeCase{"x%3Dy=1", {{"x=y", "1"}}},
    DecodeCase{"q=a%26b", {{"q", "a&b"}}},
    DecodeCase{"t=a+b%2Bc", {{"t", "a b+c"}}},
    DecodeCase{"%41%62=%7e", {{"Ab", "~"}}},
    DecodeCase{"a=100%", {{"a", "100"}}},
    DecodeCase{"a=%4", {{"a", ""}}},
    DecodeCase{"a=%%41", {{"a", "\x04" "1"}}},
    DecodeCase{"a=%G1", {{"a", "\x01"}}},
    DecodeCase{"a=%zzb", {{"a", ""}}},               // a decoded zero byte ends the text
    DecodeCase{"n=%E1%e8", {{"n", "\xe1\xe8"}}},
    DecodeCase{"n=\xe1\xff", {{"n", "\xe1\xff"}}}));

TEST_F(FormData, DecodesOnlyTheGivenLengthOfUnterminatedData)
{
    // An array of characters without a closing zero. The 5 bytes given end after "b", before its
    // "=", so the second pair does not count.
    const char data[] = {'a', '=', '1', '&', 'b', '=', '2'};
    release_form_fields(form_fields);
    ASSERT_EQ(parse_form_data(form_fields, data, 5), 0);
    EXPECT_EQ(decoded_fields(form_fields), (Pairs{{"a", "1"}}));
}

// Decoding takes two allocations whatever the number of pairs: room for the
// pairs, and one copy of the data that their texts are decoded into. When
// either fails, the pairs decoded before stay as they were.
TEST_F(FormData, ALackOfMemoryLeavesThePairsAsTheyWere)
{
    const Pairs old{{"old", "1"}};
    // With 0 the first allocation fails, with 1 the second, and with 2 both succeed.
    for (std::size_t successes = 0; successes < 3; ++successes) {
        release_form_fields(form_fields);
        ASSERT_EQ(parse_form_data(form_fields, "old=1", 5), 0);
        // Declared outside the block so that the checks, which allocate themselves, run after the
        // guard is gone.
        int result;
        {
            FailingAllocation failing(successes);
            result = parse_form_data(form_fields, "a=1&b=2&c=3", 11);
        }
        if (successes < 2) {
            EXPECT_EQ(result, 1) << successes;
            EXPECT_EQ(decoded_fields(form_fields), old) << successes;
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(decoded_fields(form_fields), (Pairs{{"old", "1"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}));
        }
    }
}

TEST_F(FormData, ManyPairsCostTwoAllocationsAndDataWithoutPairsNone)
{
    std::string data;
    for (int i = 0; i < 100000; ++i)
        data += "a=&";
    release_form_fields(form_fields);
    // Building the data allocated too; this call throws that count away.
    allocations_since_last_count();
    ASSERT_EQ(parse_form_data(form_fields, data.data(), data.size()), 0);
    EXPECT_EQ(allocations_since_last_count(), 2u);
    EXPECT_EQ(form_fields.count, 100000u);
    EXPECT_STREQ(form_fields.first[99999].name, "a");
    EXPECT_STREQ(form_fields.first[99999].value, "");
    // The list still holds its 100000 pairs here. None of these texts has an "=", so there is
    // nothing to make room for.
    for (std::string_view none : {"", "&", "abc", "&&&"}) {
        ASSERT_EQ(parse_form_data(form_fields, none.data(), none.size()), 0);
        EXPECT_EQ(allocations_since_last_count(), 0u) << none;
    }
}

// A body read into a block of the fields is decoded where it lies: the texts
// point into it, and nothing more than the room for the pairs is taken.
TEST_F(FormData, ABodyInAFieldBlockIsDecodedInPlace)
{
    release_form_fields(form_fields);
    const std::string data = "na%6De=J%E1+P&x=%&=";
    // The extra byte holds the zero that ends the last text. The block belongs to the list and
    // goes when the fixture releases it.
    char *text = new_form_text(form_fields, data.size() + 1);
    ASSERT_NE(text, nullptr);
    std::copy(data.begin(), data.end(), text);
    allocations_since_last_count();
    ASSERT_EQ(parse_form_text(form_fields, text, data.size()), 0);
    EXPECT_EQ(allocations_since_last_count(), 1u);
    EXPECT_EQ(decoded_fields(form_fields), (Pairs{{"name", "J\xe1 P"}, {"x", ""}, {"", ""}}));
    for (const FormField &f : form_fields) {
        // The upper bound is included because the last value is empty and may start right at the
        // closing zero.
        EXPECT_TRUE(f.name >= text && f.name <= text + data.size());
        EXPECT_TRUE(f.value >= text && f.value <= text + data.size());
    }
}

// The one-pair-at-a-time way, as a capture file is loaded: room doubles.
TEST_F(FormData, PairsAppendedOneByOneKeepTheirOrder)
{
    FormFields list{};
    for (int i = 0; i < 1000; ++i) {
        char *name = new_form_text(list, 8);
        ASSERT_NE(name, nullptr);
        std::snprintf(name, 8, "%d", i);
        // Name and value may share one text, since the texts belong to the list's blocks and not
        // to the single pair.
        ASSERT_EQ(append_form_field(list, name, name), 0);
    }
    EXPECT_EQ(list.count, 1000u);
    EXPECT_GE(list.capacity, 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(std::string(list.first[i].name), std::to_string(i));
    release_form_fields(list);
    // A released list is empty again and can be reused or released once more, which the fixture
    // relies on.
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.texts, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST(HexDigitValues, CountOnlyTheTwentyTwoDigits)
{
    int nonzero = 0;
    for (int b = 0; b < 256; ++b)
        nonzero += hex_digit_values[b] != 0;
    EXPECT_EQ(nonzero, 21);  // "0" is a digit worth 0
    EXPECT_EQ(hex_digit_values['f'], 15);
    EXPECT_EQ(hex_digit_values['F'], 15);
    EXPECT_EQ(hex_digit_values['9'], 9);
    // A byte that is no digit gives 0, the same as "0" does, so the table alone cannot tell bad
    // input from a zero.
    EXPECT_EQ(hex_digit_values[0xe1], 0);
}

}  // namespace
