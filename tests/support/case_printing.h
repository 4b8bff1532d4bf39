// How parameterised test cases show themselves in test names and failure
// messages: their inputs as short quoted texts instead of their raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The text quoted and escaped as GoogleTest prints strings; a long one is
// cut after its first bytes, with its length.
inline std::string shown(std::string_view text)
{
    constexpr std::size_t shown_bytes = 48;
    if (text.size() <= shown_bytes)
        return ::testing::PrintToString(std::string(text));
    return ::testing::PrintToString(std::string(text.substr(0, shown_bytes))) + "... (" +
           std::to_string(text.size()) + " bytes)";
}
