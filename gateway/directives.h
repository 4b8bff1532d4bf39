// The line directives: NOCODE, CODE, MYCHARSET and BAR carried out in each
// piece of a document, __CHARSET__ filled in, and the piece converted and
// written.
#pragma once

#include <cstddef>
#include <string_view>

// Carries out the directives of one piece, fills in __CHARSET__, converts
// and writes it: 1.
int process_line(std::string_view line);
// Writes whole pieces that hold neither "<!--" nor "__CHARSET__": each is
// converted and written as process_line would, in one go.
void write_unmarked(std::string_view pieces);
// Writes text through the conversion that lines get now.
void write_in_current_conversion(std::string_view text);
// Writes the bytes of a UTF-8 character that the document's end, or a change
// of conversion, has left unfinished: a space for each.
void flush_pending_utf8();
// Where the first "<!--" or "__CHARSET__" that begins before limit and lies
// wholly within text begins; npos when there is none.
std::size_t find_marker(std::string_view text, std::size_t limit);
// Sets source_encoding from a "<!--MYCHARSET=name-->" in the line: 1 for a
// recognised name, 0 otherwise (CP1250 for an unknown name).
int parse_mycharset(std::string_view line);
