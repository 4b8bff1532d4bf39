#include "text/number.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/case_printing.h"

namespace {

constexpr std::uint64_t untouched = 4242;
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

struct NumberCase {
    std::string   text;
    std::uint64_t most;
    unsigned      base;
    bool          taken;
    std::uint64_t value;  // what the number is left holding
};

void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << shown(c.text) << " in base " << c.base << " up to " << c.most;
}

class NumberAtMost : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAtMost, TakesDigitsAloneUpToTheLimit)
{
    const NumberCase &c = GetParam();
    std::uint64_t value = untouched;
    EXPECT_EQ(number_at_most(c.text, c.most, value, c.base), c.taken);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberAtMost, ::testing::Values(
    NumberCase{"65535", 65535, 10, true, 65535},           // at the limit
    NumberCase{"65536", 65535, 10, false, untouched},      // one past it
    NumberCase{"65530", 65535, 10, true, 65530},
    NumberCase{"65540", 65535, 10, false, untouched},      // past it by the last digit alone
    NumberCase{"99999999999", 65535, 10, false, untouched},
    NumberCase{"000000000000000000000000065535", 65535, 10, true, 65535},  // zeros in front are no overflow
    NumberCase{"0", 0, 10, true, 0},
    NumberCase{"1", 0, 10, false, untouched},              // a digit above a limit smaller than it
    NumberCase{"7", 5, 10, false, untouched},
    NumberCase{"18446744073709551615", largest, 10, true, largest},
    NumberCase{"18446744073709551616", largest, 10, false, untouched},  // would wrap to 0
    NumberCase{"18446744073709551625", largest, 10, false, untouched},  // would wrap to 9
    NumberCase{"184467440737095516150", largest, 10, false, untouched},
    NumberCase{"99999999999999999999", largest, 10, false, untouched},
    NumberCase{"999999999999999999", 999'999'999'999'999'999, 10, true, 999'999'999'999'999'999},
    NumberCase{"1000000000000000000", 999'999'999'999'999'999, 10, false, untouched},
    NumberCase{"", 100, 10, false, untouched},
    NumberCase{"+5", 100, 10, false, untouched},
    NumberCase{"-5", 100, 10, false, untouched},
    NumberCase{" 5", 100, 10, false, untouched},
    NumberCase{"5 ", 100, 10, false, untouched},
    NumberCase{"5s", 100, 10, false, untouched},
    NumberCase{"0x10", 100, 10, false, untouched},
    NumberCase{std::string("1\0" "2", 3), 100, 10, false, untouched},  // a zero byte ends nothing
    NumberCase{"/", 100, 10, false, untouched},            // the bytes either side of the digits
    NumberCase{":", 100, 10, false, untouched},
    NumberCase{"0777", 0777, 8, true, 0777},
    NumberCase{"1000", 0777, 8, false, untouched},
    NumberCase{"0660", 0777, 8, true, 0660},
    NumberCase{"8", 0777, 8, false, untouched},            // not an octal digit
    NumberCase{"1777777777777777777777", largest, 8, true, largest},
    NumberCase{"2000000000000000000000", largest, 8, false, untouched},
    NumberCase{"10", 100, 1, false, untouched},            // no such base
    NumberCase{"10", 100, 11, false, untouched}));

}  // namespace
