// Numbers written in the program's settings and options: digits alone, with
// no sign, space or anything after them, read up to a largest value.
#pragma once

#include <cstdint>
#include <string_view>

// The text as a number of the base's digits (2 to 10) no larger than most:
// true and the value, or false (value untouched) for an empty text, a byte
// that is not such a digit, or a number above most, however long.
bool number_at_most(std::string_view text, std::uint64_t most, std::uint64_t &value, unsigned base = 10);
