// The name under which each encoding is registered for the web, as a
// response's charset label gives it.
#pragma once

#include <array>
#include <string_view>

#include "encodings/registry.h"

// Indexed by EncodingId; empty where the encoding has no registered name
// (a browser does not know it, so a label would only mislead).
inline constexpr auto charset_names = std::to_array<std::string_view>({
    "US-ASCII",
    "ISO-8859-1",
    "ISO-8859-2",
    "windows-1250",
    "",  // Kamenický
    "IBM852",
    "",  // KOI8-CS
    "x-mac-ce",
    "UTF-8",
});
static_assert(charset_names.size() == encoding_count, "one charset name per encoding");

// The registered name of the encoding; empty for none and the unregistered ones.
constexpr std::string_view charset_name_of(EncodingId id)
{
    return id == EncodingId::none ? std::string_view() : charset_names[index_of(id)];
}
