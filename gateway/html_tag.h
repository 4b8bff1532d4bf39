// Start tags as a browser reads them: the tag's name, then its attributes
// one by one (names, values quoted either way or not at all), up to the ">"
// that ends the tag outside a quoted value. Only the bytes of the window
// given are read: a tag the window cuts is reported as cut.
#pragma once

#include <cstddef>
#include <string_view>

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

// Starts reading the start tag at the beginning of window ("<" and an ASCII
// letter): its name, or an empty name when the window does not begin with a
// start tag.
std::string_view read_tag_name(TagReader &reader, std::string_view window);
// The same for an end tag ("</" and an ASCII letter), whose attributes a
// browser reads and drops.
std::string_view read_end_tag_name(TagReader &reader, std::string_view window);
// Reads the next attribute: false once the tag has ended (closed) or the
// window has (cut).
bool read_attribute(TagReader &reader, TagAttribute &attribute);
// Reads the rest of the tag: its end, closed or cut.
TagEnd skip_attributes(TagReader &reader);
// The text without the HTML white space around it.
std::string_view trim_html_space(std::string_view text);
