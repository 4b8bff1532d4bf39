// Search, split and replace on byte texts. Only the ASCII letters a-z and A-Z
// fold where case is ignored; every other byte stands for itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t no_position = std::string_view::npos;

// 1 when the texts are equal, folding only the ASCII letters.
int equal_nocase(std::string_view a, std::string_view b);

// Position of the first occurrence of pattern in text, letters folded;
// no_position when there is none or the pattern is empty.
std::size_t find_nocase(std::string_view text, std::string_view pattern);

// Replaces every occurrence of find, left to right, never searching inserted
// text again: 1, or -1 (text untouched) when find is empty.
int replace_all(std::string &text, std::string_view find, std::string_view replacement);

// Takes the text up to the first separator into token and leaves the text
// after that separator: 1, or 0 (token untouched) when the text is empty.
int take_token(std::string_view &text, std::string_view &token, char separator);

// Cuts the text at the first byte, keeping the part before it (keep_before
// non-zero) or after it: 1, or 0 (text unchanged) when the byte is absent.
int cut_at_char(std::string_view &text, int keep_before, char byte);
