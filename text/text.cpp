/*
 * Compares, searches, replaces and splits texts byte by byte, with no locale or character set
 * involved. The two splitting functions only narrow the caller's views, so the bytes behind them
 * must outlive the results; replacement alone builds a new text.
 */
#include "text/text.h"

// Folds to upper case: 'a', 0x61, less 0x20 is 'A', 0x41. Other bytes pass unchanged.
static unsigned char fold(char c)
{
    unsigned char b = static_cast<unsigned char>(c);
    return b >= 'a' && b <= 'z' ? static_cast<unsigned char>(b - 0x20) : b;
}

int equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Testing x alone is enough: when x is a letter, y | 0x20 can equal x | 0x20 only if y is
        // that letter in either case.
        bool letter = (x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z');
        if (letter ? (x | 0x20) != (y | 0x20) : x != y)
            return 0;
    }
    return 1;
}

std::size_t find_nocase(std::string_view text, std::string_view pattern)
{
    if (pattern.empty() || pattern.size() > text.size())
        return no_position;
    unsigned char first = fold(pattern[0]);
    // The bound keeps text[start + k] inside the text for every k below the pattern's length.
    for (std::size_t start = 0; start + pattern.size() <= text.size(); ++start) {
        if (fold(text[start]) != first)
            continue;
        std::size_t k = 1;
        while (k < pattern.size() && fold(text[start + k]) == fold(pattern[k]))
            ++k;
        if (k == pattern.size())
            return start;
    }
    return no_position;
}

int replace_all(std::string &text, std::string_view find, std::string_view replacement)
{
    if (find.empty())
        return -1;
    std::size_t at = text.find(find);
    if (at == std::string::npos)
        return 1;
    // One pass into a new text, so that many occurrences cost no more than one.
    std::string result;
    std::size_t from = 0;
    // The text stays unchanged until the swap, so each search reads original bytes, from just past
    // the last match.
    for (; at != std::string::npos; at = text.find(find, from)) {
        result.append(text, from, at - from).append(replacement);
        from = at + find.size();
    }
    result.append(text, from);
    text.swap(result);
    return 1;
}

int take_token(std::string_view &text, std::string_view &token, char separator)
{
    if (text.empty())
        return 0;
    std::size_t end = text.find(separator);
    token = text.substr(0, end);
    // A separator at the very end leaves an empty text: "a;" gives "a" and then 0, with no empty
    // token after it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return 1;
}

int cut_at_char(std::string_view &text, int keep_before, char byte)
{
    std::size_t at = text.find(byte);
    if (at == std::string_view::npos)
        return 0;
    // The byte itself goes to neither side; as the last byte it leaves an empty part after it.
    text = keep_before ? text.substr(0, at) : text.substr(at + 1);
    return 1;
}
