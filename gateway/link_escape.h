// Texts from the request written into a header line or an unquoted HTML
// attribute: every byte that could end either is written as %XX.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "encodings/translation.h"

// Which bytes to escape, indexed by byte value.
using LinkEscapes = std::array<bool, 256>;

// Control bytes, space, quotes, "<", ">" and backtick.
const LinkEscapes &header_link_escapes();

// The same, plus every byte above 0x7F, for links that a UTF-8 reader gets or
// that are decoded as UTF-8 after they are written.
const LinkEscapes &high_byte_link_escapes();

// The header escapes, plus every byte that map turns into a space, for links that are
// converted after they are written; without a map, header_link_escapes().
LinkEscapes converted_link_escapes(const TranslationMap *map);

// The same escapes for a path the server has decoded (PATH_INFO): "%", "?",
// "#" and "\\" too, which would otherwise change the resource a link names.
LinkEscapes path_link_escapes(const LinkEscapes &escapes);

void append_escaped(std::string &out, std::string_view text, const LinkEscapes &escapes);
