#include "request/form_data.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/request.h"
#include "support/allocation_failure.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs decoded_fields()
{
    Pairs pairs;
    for (FormField *f = form_fields; f; f = f->next)
        pairs.emplace_back(f->name, f->value);
    return pairs;
}

class FormData : public ::testing::Test {
protected:
    void SetUp() override { init_hex_digit_values(); }
    void TearDown() override { release_request(); }

    Pairs decode(std::string_view data)
    {
        release_request();
        EXPECT_EQ(parse_form_data(data.data(), data.size()), 0);
        return decoded_fields();
    }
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
    const char data[] = {'a', '=', '1', '&', 'b', '=', '2'};
    release_request();
    ASSERT_EQ(parse_form_data(data, 5), 0);
    EXPECT_EQ(decoded_fields(), (Pairs{{"a", "1"}}));
}

TEST_F(FormData, KeepsThePairsDecodedBeforeMemoryRunsOut)
{
    // Each pair costs three allocations: its name, its value and its entry.
    for (std::size_t successes = 0; successes < 9; ++successes) {
        release_request();
        int result;
        {
            FailingAllocation failing(successes);
            result = parse_form_data("a=1&b=2&c=3", 11);
        }
        EXPECT_EQ(result, 1) << successes;
        EXPECT_EQ(decoded_fields().size(), successes / 3) << successes;
    }
}

TEST(HexDigitValues, CountOnlyTheTwentyTwoDigits)
{
    init_hex_digit_values();
    int nonzero = 0;
    for (int b = 0; b < 256; ++b)
        nonzero += hex_digit_values[b] != 0;
    EXPECT_EQ(nonzero, 21);  // "0" is a digit worth 0
    EXPECT_EQ(hex_digit_values['f'], 15);
    EXPECT_EQ(hex_digit_values['F'], 15);
    EXPECT_EQ(hex_digit_values['9'], 9);
    EXPECT_EQ(hex_digit_values[0xe1], 0);
}

}  // namespace
