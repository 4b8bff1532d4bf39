// The page's markup walked as a browser's tokenizer walks it, so that only
// the tags a browser sees are edited: start and end tags with their
// attributes (values quoted either way or not at all), comments, doctypes
// and bogus comments, and the text of the elements a browser reads as raw
// text up to their end tag (script with its escapes, style, textarea,
// title, xmp, iframe, noembed, noframes, noscript; plaintext to the end).
// The walk reads the bytes as the reader gets them: a conversion may write
// a byte above 0x7F as a letter or a space. Its place is kept between texts,
// so that a document may come in pieces of any size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encodings/vectors.h"

struct Conversion;
struct MarkerWatch;

enum class ScanState : std::uint8_t {
    data,                    // text
    tag_open,                // after "<"
    end_tag_open,            // after "</"
    declaration_open,        // after "<!"
    declaration_dash,        // after "<!-"
    bogus_comment,           // "<?", "<!x", "</ ", a doctype: up to ">"
    comment_start,           // after "<!--"
    comment_start_dash,      // after "<!---"
    comment,                 // a comment's text
    comment_end_dash,        // after one "-" in it
    comment_end,             // after "--" in it
    comment_end_bang,        // after "--!" in it
    tag_name,                // a tag's name
    before_attribute_name,   // between attributes (after "/" and after a quoted value too)
    attribute_name,          // an attribute's name
    after_attribute_name,    // white space after a name, before "=" or the next name
    before_attribute_value,  // after "="
    value_double,            // a value in double quotes
    value_single,            // a value in single quotes
    value_unquoted,          // a value without quotes
    raw_text,                // a raw text element's text
    raw_less_than,           // "<" in it
    raw_end_name,            // "</" and the letters of the element's name that match
    script,                  // a script's text
    script_less_than,        // "<" in it
    script_end_name,         // "</" and the letters of "script" that match
    escape_start,            // "<!" in a script
    escape_start_dash,       // "<!-" in a script
    escaped,                 // a script's text after "<!--"
    escaped_dash,            // "-" in it
    escaped_dash_dash,       // "--" in it
    escaped_less_than,       // "<" in it
    escaped_end_name,        // "</" and the letters of "script" that match in it
    double_escape_start,     // "<" and the letters of "script" that match in it
    double_escaped,          // an escaped script's text after "<script"
    double_escaped_dash,     // "-" in it
    double_escaped_dash_dash,  // "--" in it
    double_escaped_less_than,  // "<" in it
    double_escape_end,       // "</" and the letters of "script" that match in it
    plaintext,               // everything to the document's end
};

// The longest character a walk may have to wait for: a UTF-8 one.
inline constexpr std::size_t scan_char_bytes = 4;

struct MarkupScan {
    ScanState     state;
    bool          end_tag;     // the tag being read is an end tag
    std::uint8_t  element;     // the raw text element whose end tag ends its text
    std::uint8_t  matched;     // letters of a name read or matched so far
    std::uint16_t candidates;  // the raw text elements a start tag's name may still be
    std::uint8_t  held;        // bytes of a character that the text ended inside, in waiting
    std::array<char, scan_char_bytes - 1> waiting;
};

// Starts the walk of a document.
void start_scan(MarkupScan &scan);
// The next place from `from` on where a tag that matters starts: walks text
// to `limit`, its bytes read as conversion writes them, and with links on
// stops at the "<" of a start tag in data whose name begins with a, f, i or
// l (any case), for the caller to read that tag; gives where it stopped, or
// where it went to (limit, or text.size() when a character is cut there).
// Only the bytes before text.size() are read; `after` is the document's
// byte after text (for a text that ends with "<"), or 0.
//
// Given a watch, the walk finds the directives' markers as it goes, in the
// same pass over the bytes: it passes no marker, reads no byte through the
// conversion (and stops at no tag to be read) in a piece that holds one, so
// that such a piece can be walked after its directive. Once the first marker
// is found, the walk goes on to its piece's beginning and stops there (or
// where it stands, when past it).
std::size_t walk_markup(MarkupScan &scan, std::string_view text, std::size_t from, std::size_t limit,
                        const Conversion &conversion, bool links, char after, MarkerWatch *watch = nullptr);
// The same with the vectors given, which the tests check against the bytes alone.
std::size_t walk_markup_with(Vectors vectors, MarkupScan &scan, std::string_view text, std::size_t from,
                             std::size_t limit, const Conversion &conversion, bool links, char after,
                             MarkerWatch *watch);
// Walks the head of a document, in data, to where its body may begin: the
// "<" of a start tag, for the caller to name, or the first byte of text that
// is not white space; limit when neither comes before it. Comments, end
// tags, doctypes and the raw text of what the head holds are walked through.
std::size_t walk_to_content(MarkupScan &scan, std::string_view text, std::size_t from, std::size_t limit,
                            const Conversion &conversion, char after);
// Takes the walk past the "<" where walk_markup stopped, into the tag.
void enter_tag(MarkupScan &scan);
// Takes the walk past a start tag read whole: into raw text for an iframe.
void leave_start_tag(MarkupScan &scan, std::string_view name);
// Ends the character the walk waits for: its bytes were written as spaces
// (something else was written after them).
void end_waiting_char(MarkupScan &scan);
// True for the first letter of a tag whose link may be rewritten.
bool may_begin_link_tag(char c);
