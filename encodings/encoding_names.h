// The names that select the encodings: one table (encoding_name_table.h), one
// lookup for each use of a name, each with its own matching.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "encodings/encoding_name.h"
#include "encodings/encoding_name_table.h"

// The registry's rows, which find_encoding searches in this order.
inline constexpr std::span<const EncodingName, registry_name_count> encoding_aliases{encoding_names.data(),
                                                                                    registry_name_count};

// What a name stands for in one use.
enum class NameKind : std::uint8_t {
    encoding,  // one of Tessaline's: the lookup's id
    lacking,   // an encoding that Tessaline lacks
    unknown,   // nothing: no such name in this use
};

struct NameLookup {
    NameKind   kind;
    EncodingId id;  // none unless kind is encoding
};

// The longest name a use holds; a longer one is unknown without a search.
inline constexpr std::size_t longest_encoding_name = 24;

// A label a page's declaration gives, as a browser's pre-scan takes it: the
// whole label, ASCII letters folded (the caller drops the white space around
// it where the browser does). UTF-16's labels give UTF-8 and x-user-defined
// windows-1252, as in the pre-scan.
NameLookup find_web_label(std::string_view label);

// A name given as a setting (TESSALINE_SOURCE_CHARSET, convert's -f and -t):
// the whole name without the white space around it, ASCII letters folded.
// Unknown for any other; lacking for a web label of an encoding Tessaline lacks.
NameLookup find_setting_name(std::string_view name);

// The encoding a setting names; none for a name that names none of Tessaline's.
EncodingId setting_encoding(std::string_view name);
