// The names under which the encodings are known on the web: the registered
// name a response's charset label gives, the labels a page may declare its
// own encoding by, and the name a page's declaration is given.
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

struct CharsetLabel {
    std::string_view label;  // lower case, as the web's encoding standard lists it
    EncodingId       id;
};

// The labels a page's declaration may name an encoding Tessaline knows by:
// the web's own labels for windows-1250, ISO-8859-2, UTF-8, ISO-8859-1 (which
// browsers read as windows-1252, whose letters Tessaline's ISO-8859-1 holds),
// IBM852 and the Mac's, the two ASCII names, and the declaration names of
// Kamenický and KOI8-CS.
inline constexpr auto charset_labels = std::to_array<CharsetLabel>({
    {"windows-1250", EncodingId::cp1250},
    {"cp1250", EncodingId::cp1250},
    {"x-cp1250", EncodingId::cp1250},
    {"iso-8859-2", EncodingId::iso8859_2},
    {"iso8859-2", EncodingId::iso8859_2},
    {"iso_8859-2", EncodingId::iso8859_2},
    {"iso88592", EncodingId::iso8859_2},
    {"latin2", EncodingId::iso8859_2},
    {"l2", EncodingId::iso8859_2},
    {"csisolatin2", EncodingId::iso8859_2},
    {"iso-ir-101", EncodingId::iso8859_2},
    {"iso_8859-2:1987", EncodingId::iso8859_2},
    {"utf-8", EncodingId::utf8},
    {"utf8", EncodingId::utf8},
    {"unicode-1-1-utf-8", EncodingId::utf8},
    {"iso-8859-1", EncodingId::iso8859_1},
    {"iso8859-1", EncodingId::iso8859_1},
    {"iso_8859-1", EncodingId::iso8859_1},
    {"iso88591", EncodingId::iso8859_1},
    {"iso_8859-1:1987", EncodingId::iso8859_1},
    {"iso-ir-100", EncodingId::iso8859_1},
    {"latin1", EncodingId::iso8859_1},
    {"l1", EncodingId::iso8859_1},
    {"csisolatin1", EncodingId::iso8859_1},
    {"ibm819", EncodingId::iso8859_1},
    {"cp819", EncodingId::iso8859_1},
    {"us-ascii", EncodingId::ascii},
    {"ascii", EncodingId::ascii},
    {"ibm852", EncodingId::cp852},
    {"cp852", EncodingId::cp852},
    {"852", EncodingId::cp852},
    {"x-mac-ce", EncodingId::mac},
    {"x-mac-centraleurroman", EncodingId::mac},
    {"maccentraleurope", EncodingId::mac},
    {"keybcs2", EncodingId::kamenicky},
    {"koi8-cs", EncodingId::koi8cs},
});

// The encoding a declared name stands for, ASCII letters folded; none for a
// name that is not one of the labels.
EncodingId find_charset_label(std::string_view name);
