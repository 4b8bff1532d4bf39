// Start tags as a browser reads them: the tag's name, then its attributes
// one by one (names, values quoted either way or not at all), up to the ">"
// that ends the tag outside a quoted value. Only the bytes of the window
// given are read: a tag the window cuts is reported as cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Conversion;

enum class TagEnd : unsigned char {
    open,    // more attributes may follow
    closed,  // the ">" that ends the tag has been read
    cut,     // the window ended inside the tag
};

struct TagReader {
    std::string_view text;  // the window, from the tag's "<"
    std::size_t      at;    // the next byte to read
    TagEnd           end;
};

// A tag read as its reader gets it, through the conversion its bytes go
// through: a byte above 0x7F may become a letter or a space.
struct ConvertedTagReader : TagReader {
    const Conversion *conversion;
    std::size_t       certain_to;  // beyond this, a character that is not ASCII may be written otherwise
    bool              uncertain;   // the tag's reading rests on such a character
};

struct TagAttribute {
    std::string_view name;       // as written
    std::string_view value;      // without its quotes; empty at value_at when it has none
    std::size_t      value_at;   // where the value begins in the window
    bool             has_value;  // an "=" follows the name
    bool             quoted;     // the value is in quotes
};

// True for the bytes HTML counts as white space.
constexpr bool is_html_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the reader gets for the character that begins at text[at]: the ASCII
// byte it is written as (other_char for any character that is not ASCII),
// and its length in the text; length 0 when the text ends inside it. A
// conversion may write a byte above 0x7F as a letter or a space.
struct OutputChar {
    unsigned char byte;
    std::uint8_t  length;
};
inline constexpr unsigned char other_char = 0x80;
OutputChar output_char(std::string_view text, std::size_t at, const Conversion *conversion);

// Starts reading the start tag at the beginning of window ("<" and an ASCII
// letter): its name, or an empty name when the window does not begin with a
// start tag.
std::string_view read_tag_name(TagReader &reader, std::string_view window);
// The same through a conversion: a character that is not ASCII at or beyond
// certain_to, where what it is written as could change the reading, sets
// uncertain.
std::string_view read_tag_name(ConvertedTagReader &reader, std::string_view window, const Conversion &conversion,
                               std::size_t certain_to);
// The same for an end tag ("</" and an ASCII letter), whose attributes a
// browser reads and drops.
std::string_view read_end_tag_name(TagReader &reader, std::string_view window);
// Reads the next attribute: false once the tag has ended (closed) or the
// window has (cut).
bool read_attribute(TagReader &reader, TagAttribute &attribute);
bool read_attribute(ConvertedTagReader &reader, TagAttribute &attribute);
// Reads the rest of the tag: its end, closed or cut.
TagEnd skip_attributes(TagReader &reader);
// The text without the HTML white space around it.
std::string_view trim_html_space(std::string_view text);
