// The page's own declaration of its encoding, read from its first bytes as a
// browser's pre-scan reads it (Chromium's, where it departs from the web's):
// a UTF-8 byte order mark, a <meta> tag naming a charset, or an XML
// declaration. Where each declaration names the encoding is kept, so that the
// name can be made to follow the conversion.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "encodings/registry.h"

// Declarations are looked for only in a document's first bytes, all of which
// the feed holds before it sends any.
inline constexpr std::size_t declaration_head_bytes = 1024;
// The most declarations whose names are kept; later ones stay as written.
inline constexpr std::size_t max_declarations = 8;

inline constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

struct DeclaredName {
    std::size_t at;      // where the name begins in the head
    std::size_t length;  // its bytes, without the white space around it
};

struct HeadDeclarations {
    EncodingId   declared;         // what the declarations decide; none for none, or an encoding Tessaline lacks
    bool         byte_order_mark;  // the head begins with a UTF-8 byte order mark
    std::size_t  count;            // names kept
    std::array<DeclaredName, max_declarations> names;  // each declaration's name, in the head's order
};

// Reads the declarations of the head, the document's first bytes (at most
// declaration_head_bytes of them; fewer only when the document is shorter).
// In this order the first that names a known label decides: a byte order
// mark at byte 0; the first <meta> tag with a charset attribute, or with an
// http-equiv of content-type and charset=NAME in its content; an XML
// declaration at byte 0 (<?xml ... encoding="NAME">). A label unknown to the
// web's table is passed over; one of an encoding Tessaline lacks decides for
// none. Comments and the text of title, script and the like are skipped,
// and a tag counts only when it ends within the head. Every name of a meta
// or of an XML declaration (also one behind a byte order mark) is kept. For
// plain text (html false) only the byte order mark counts.
void read_declarations(std::string_view head, bool html, HeadDeclarations &found);
