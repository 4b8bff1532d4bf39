// What a document's bytes go through on their way from the source encoding
// to the reader's: nothing, a byte-for-byte map, or UTF-8 out or in.
#pragma once

#include <cstdint>

#include "encodings/registry.h"
#include "encodings/translation.h"
#include "encodings/utf8.h"

enum class ConversionKind : std::uint8_t {
    none,       // the bytes go as they are
    bytes,      // byte for byte through a map, the length kept
    to_utf8,    // each byte becomes its character in UTF-8
    from_utf8,  // each UTF-8 character becomes a byte, or stays as it is
};

struct Conversion {
    ConversionKind        kind;
    const TranslationMap *bytes;      // for bytes
    const Utf8Map        *to_utf8;    // for to_utf8
    const CodePointMap   *from_utf8;  // for from_utf8; null when the reader gets UTF-8 too
};

// The conversion from source into target; none for no encoding on either
// side, or where a map would change no byte.
Conversion conversion_between(EncodingId source, EncodingId target);
