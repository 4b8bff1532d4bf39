// The line directives: NOCODE, CODE, MYCHARSET and BAR carried out in each
// piece of a document, __CHARSET__ filled in, and the piece converted and
// written.
#pragma once

#include <cstddef>
#include <string_view>

#include "encodings/conversion.h"

struct Exchange;
struct GatewayState;

// Filled in with the code name of the reader's encoding wherever a piece holds it whole.
inline constexpr std::string_view charset_placeholder = "__CHARSET__";

// Carries out the directives of one piece (a line, or the part of a long one
// that fits a piece), fills in __CHARSET__, converts and writes it.
void write_marked_piece(Exchange &x, std::string_view piece);
// Writes whole pieces that hold neither "<!--" nor "__CHARSET__": each is
// converted and written as write_marked_piece would, in one go.
void write_unmarked(Exchange &x, std::string_view pieces);
// Writes the bar that a BAR directive standing here would write, with the
// options set so far: the bar the site asks for at the top of its pages.
void write_bar_here(Exchange &x);

// The first '!' or '_' in text from position from on, text.size() when
// there is none: with the processor's vectors, and byte by byte.
std::size_t find_marker_byte(std::string_view text, std::size_t from);
std::size_t find_marker_byte_scalar(std::string_view text, std::size_t from);

// Where the first "<!--" or "__CHARSET__" that begins before limit and lies
// wholly within text begins; npos when there is none.
std::size_t find_marker(std::string_view text, std::size_t limit);
// Sets source_encoding from a "<!--MYCHARSET=name-->" in the line: 1 for a
// recognised name, 0 otherwise (CP1250 for an unknown name).
int parse_mycharset(GatewayState &gateway, std::string_view line);
