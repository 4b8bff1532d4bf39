// The names under which the encodings are known on the web: the registered
// name a response's charset label gives, and the name a page's declaration
// is given. The labels a page may declare are in encoding_names.h.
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
    "windows-1252",  // never a reader's: for a form of a page read in it
});
static_assert(charset_names.size() == source_encoding_count, "one charset name per encoding");

// The registered name of the encoding; empty for none and the unregistered ones.
constexpr std::string_view charset_name_of(EncodingId id)
{
    return id == EncodingId::none ? std::string_view() : charset_names[index_of(id)];
}

// The name a page's own declaration gives the encoding: the registered one,
// and for the two without one the name Tessaline knows them by, which no
// browser takes for another encoding (it reads the page as if undeclared,
// as it reads the unlabelled response) and which a saved copy keeps true.
constexpr std::string_view declaration_name_of(EncodingId id)
{
    if (id == EncodingId::kamenicky)
        return "KEYBCS2";
    if (id == EncodingId::koi8cs)
        return "KOI8-CS";
    return charset_name_of(id);
}
