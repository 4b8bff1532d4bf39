// One row of the table of encoding names: a name, what it stands for, and
// the uses it is taken in, each with its own matching.
#pragma once

#include <cstdint>
#include <string_view>

#include "encodings/registry.h"

// The uses of a name, the table's columns.
namespace name_use {
// A gateway's code name and a MYCHARSET directive's name: the registry of old,
// whose rows come first and in order, the first one contained in the name or
// equal to it with ASCII letters folded deciding.
inline constexpr std::uint8_t registry = 1;
// A page's own declaration (a <meta> tag, an XML declaration): the whole
// name, ASCII letters folded, as a browser reads it. A row of an encoding
// Tessaline lacks ends the page's pre-scan there.
inline constexpr std::uint8_t web = 2;
// TESSALINE_SOURCE_CHARSET and tessaline convert's -f and -t: the whole name,
// ASCII letters folded.
inline constexpr std::uint8_t setting = 4;
}  // namespace name_use

struct EncodingName {
    std::string_view name;  // as written
    EncodingId       id;    // what it stands for; none for an encoding Tessaline lacks
    std::uint8_t     uses;  // the name_use columns it is taken in
};
