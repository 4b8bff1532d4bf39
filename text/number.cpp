#include "text/number.h"

bool number_at_most(std::string_view text, std::uint64_t most, std::uint64_t &value, unsigned base)
{
    if (text.empty() || base < 2 || base > 10)
        return false;
    std::uint64_t number = 0;
    for (char c : text) {
        unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
        if (digit >= base)
            return false;
        // Checked before it is made, so that no number wraps past the limit.
        if (digit > most || number > (most - digit) / base)
            return false;
        number = number * base + digit;
    }
    value = number;
    return true;
}
