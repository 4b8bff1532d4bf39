#include "gateway/html_tag.h"

#include "encodings/conversion.h"

OutputChar output_char(std::string_view text, std::size_t at, const Conversion *conversion)
{
    auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80)
        return {b, 1};
    if (!conversion)
        return {other_char, 1};
    auto ascii = [](unsigned b) { return b < 0x80 ? static_cast<unsigned char>(b) : other_char; };
    switch (conversion->kind) {
    case ConversionKind::none:
        return {other_char, 1};
    case ConversionKind::bytes:
        return {ascii((*conversion->bytes)[b]), 1};
    case ConversionKind::to_utf8: {
        std::uint32_t entry = (*conversion->to_utf8)[b];
        return {entry >> 24 == 1 ? ascii(entry & 0xFF) : other_char, 1};
    }
    case ConversionKind::from_utf8:
        break;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data()) + at;
    int length = utf8_sequence_length(bytes, text.size() - at);
    if (length <= 0)  // a byte of no character is written as a space
        return {length == 0 ? other_char : static_cast<unsigned char>(' '), static_cast<std::uint8_t>(length < 0)};
    auto n = static_cast<std::uint8_t>(length);
    if (!conversion->from_utf8)
        return {other_char, n};
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = bytes[0] & lead_bits[n];
    for (int k = 1; k < n; ++k)
        c = c << 6 | (bytes[k] & 0x3F);
    if (c < letter_code_points_first || c >= letter_code_points_end)
        return {static_cast<unsigned char>(' '), n};
    return {ascii((*conversion->from_utf8)[c - letter_code_points_first]), n};
}

// The character at at: without a conversion, each byte stands for itself.
static inline OutputChar char_at(TagReader &reader, std::size_t at)
{
    return {static_cast<unsigned char>(reader.text[at]), 1};
}

// The character at at as the reader gets it, noting an uncertain reading:
// length 0 when the window ends inside it.
static inline OutputChar char_at(ConvertedTagReader &reader, std::size_t at)
{
    auto b = static_cast<unsigned char>(reader.text[at]);
    if (b < 0x80)
        return {b, 1};
    OutputChar c = output_char(reader.text, at, reader.conversion);
    if (c.length == 0 || at + c.length > reader.certain_to)
        reader.uncertain = true;
    return c;
}

static bool ends_name(unsigned char c)
{
    return is_html_space(static_cast<char>(c)) || c == '/' || c == '>';
}

static bool is_space_byte(unsigned char c)
{
    return is_html_space(static_cast<char>(c));
}

// Moves at past the characters for which stop gives false: false when the
// window ends first. Each stop takes every byte above 0x7F alike.
template <typename Reader, typename Stop>
[[gnu::always_inline]] static inline bool skip_until(Reader &reader, std::size_t &at, Stop stop)
{
    while (at < reader.text.size()) {
        OutputChar c = char_at(reader, at);
        if (c.length == 0)
            return false;
        if (stop(c.byte))
            return true;
        at += c.length;
    }
    return false;
}

// Reads the tag's name from name_at on, when a letter begins it there.
template <typename Reader>
static std::string_view read_name_at(Reader &reader, std::string_view window, std::size_t name_at)
{
    if (window.size() <= name_at || !is_ascii_letter(window[name_at]))
        return {};
    std::size_t at = name_at;
    reader.end = skip_until(reader, at, ends_name) ? TagEnd::open : TagEnd::cut;
    reader.at = at;
    return window.substr(name_at, at - name_at);
}

std::string_view read_tag_name(TagReader &reader, std::string_view window)
{
    reader = {window, 0, TagEnd::cut};
    return window.starts_with('<') ? read_name_at(reader, window, 1) : std::string_view();
}

std::string_view read_tag_name(ConvertedTagReader &reader, std::string_view window, const Conversion &conversion,
                               std::size_t certain_to)
{
    reader = {{window, 0, TagEnd::cut}, &conversion, certain_to, false};
    return window.starts_with('<') ? read_name_at(reader, window, 1) : std::string_view();
}

std::string_view read_end_tag_name(TagReader &reader, std::string_view window)
{
    reader = {window, 0, TagEnd::cut};
    return window.starts_with("</") ? read_name_at(reader, window, 2) : std::string_view();
}

// Moves past white space and "/" to the next attribute, or past the ">".
template <typename Reader>
static void to_next_attribute(Reader &reader)
{
    if (!skip_until(reader, reader.at, [](unsigned char c) { return !is_space_byte(c) && c != '/'; })) {
        reader.end = TagEnd::cut;
    } else if (reader.text[reader.at] == '>') {
        ++reader.at;
        reader.end = TagEnd::closed;
    }
}

// Moves past white space: false when the window ends first.
template <typename Reader>
static bool skip_space(Reader &reader)
{
    return skip_until(reader, reader.at, [](unsigned char c) { return !is_space_byte(c); });
}

template <typename Reader>
static bool read_attribute_as(Reader &reader, TagAttribute &attribute)
{
    if (reader.end != TagEnd::open)
        return false;
    to_next_attribute(reader);
    if (reader.end != TagEnd::open)
        return false;
    std::string_view text = reader.text;
    // A name may begin with "=", which a browser then takes as a letter of it.
    std::size_t name_at = reader.at;
    reader.at += char_at(reader, name_at).length;  // not 0: to_next_attribute read it whole
    std::size_t after_name = reader.at;
    bool named = skip_until(reader, after_name, [](unsigned char c) { return ends_name(c) || c == '='; });
    reader.at = after_name;
    attribute = {text.substr(name_at, after_name - name_at), text.substr(after_name, 0), after_name, false, false};
    if (!named || !skip_space(reader)) {
        reader.end = TagEnd::cut;
        return false;
    }
    if (text[reader.at] != '=') {
        reader.at = after_name;  // an attribute without a value; the next one begins here
        return true;
    }
    ++reader.at;
    if (!skip_space(reader)) {
        reader.end = TagEnd::cut;
        return false;
    }
    attribute.has_value = true;
    char quote = text[reader.at];
    if (quote == '"' || quote == '\'') {
        std::size_t close = text.find(quote, reader.at + 1);
        if (close == std::string_view::npos) {
            reader.end = TagEnd::cut;
            return false;
        }
        attribute.value_at = reader.at + 1;
        attribute.value = text.substr(reader.at + 1, close - reader.at - 1);
        attribute.quoted = true;
        reader.at = close + 1;
        return true;
    }
    if (quote == '>') {  // "name=>": an empty value, and the tag ends
        attribute.value_at = reader.at;
        attribute.value = text.substr(reader.at, 0);
        return true;
    }
    std::size_t value_at = reader.at;
    // The value may go on beyond the window.
    if (!skip_until(reader, reader.at, [](unsigned char c) { return is_space_byte(c) || c == '>'; })) {
        reader.end = TagEnd::cut;
        return false;
    }
    attribute.value_at = value_at;
    attribute.value = text.substr(value_at, reader.at - value_at);
    return true;
}

bool read_attribute(TagReader &reader, TagAttribute &attribute)
{
    return read_attribute_as(reader, attribute);
}

bool read_attribute(ConvertedTagReader &reader, TagAttribute &attribute)
{
    return read_attribute_as(reader, attribute);
}

TagEnd skip_attributes(TagReader &reader)
{
    TagAttribute attribute;
    while (read_attribute(reader, attribute)) {
    }
    return reader.end;
}

std::string_view trim_html_space(std::string_view text)
{
    while (!text.empty() && is_html_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_html_space(text.back()))
        text.remove_suffix(1);
    return text;
}
