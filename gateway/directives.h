// The line directives: NOCODE, CODE, MYCHARSET and BAR carried out in each
// piece of a document, __CHARSET__ filled in, and the piece converted and
// written.
#pragma once

#include <cstddef>
#include <string_view>

struct Exchange;
struct GatewayState;

// Carries out the directives of one piece (a line, or the part of a long one
// that fits a piece), fills in __CHARSET__, converts and writes it.
void write_marked_piece(Exchange &x, std::string_view piece);
// Writes whole pieces that hold neither "<!--" nor "__CHARSET__": each is
// converted and written as write_marked_piece would, in one go.
void write_unmarked(Exchange &x, std::string_view pieces);

// Writes whole pieces of text as write_unmarked does, up to the first piece
// that holds a marker beginning before end, which the walk of the page's
// markup finds on its way: gives the length written and sets marker to
// where the marker begins (npos for none). For a page whose tags are read.
std::size_t write_unmarked_to_marker(Exchange &x, std::string_view text, std::size_t end, std::size_t &marker);

// Sets source_encoding from a "<!--MYCHARSET=name-->" in the line: 1 for a
// recognised name, 0 otherwise (CP1250 for an unknown name).
int parse_mycharset(GatewayState &gateway, std::string_view line);
