#include "gateway/html_tag.h"

// Reads the tag's name from name_at on, when a letter begins it there.
static std::string_view read_name_at(TagReader &reader, std::string_view window, std::size_t name_at)
{
    reader = {window, 0, TagEnd::cut};
    if (window.size() <= name_at || !is_ascii_letter(window[name_at]))
        return {};
    std::size_t at = name_at;
    while (at < window.size() && !is_html_space(window[at]) && window[at] != '/' && window[at] != '>')
        ++at;
    reader.at = at;
    reader.end = at < window.size() ? TagEnd::open : TagEnd::cut;
    return window.substr(name_at, at - name_at);
}

std::string_view read_tag_name(TagReader &reader, std::string_view window)
{
    return window.starts_with('<') ? read_name_at(reader, window, 1) : read_name_at(reader, {}, 0);
}

std::string_view read_end_tag_name(TagReader &reader, std::string_view window)
{
    return window.starts_with("</") ? read_name_at(reader, window, 2) : read_name_at(reader, {}, 0);
}

// Moves past white space and "/" to the next attribute, or past the ">".
static void to_next_attribute(TagReader &reader)
{
    std::string_view text = reader.text;
    while (reader.at < text.size() && (is_html_space(text[reader.at]) || text[reader.at] == '/'))
        ++reader.at;
    if (reader.at == text.size()) {
        reader.end = TagEnd::cut;
    } else if (text[reader.at] == '>') {
        ++reader.at;
        reader.end = TagEnd::closed;
    }
}

static void skip_space(TagReader &reader)
{
    while (reader.at < reader.text.size() && is_html_space(reader.text[reader.at]))
        ++reader.at;
}

bool read_attribute(TagReader &reader, TagAttribute &attribute)
{
    if (reader.end != TagEnd::open)
        return false;
    to_next_attribute(reader);
    if (reader.end != TagEnd::open)
        return false;
    std::string_view text = reader.text;
    // A name may begin with "=", which a browser then takes as a letter of it.
    std::size_t name_at = reader.at++;
    while (reader.at < text.size() && !is_html_space(text[reader.at]) && text[reader.at] != '/' &&
           text[reader.at] != '>' && text[reader.at] != '=')
        ++reader.at;
    std::size_t after_name = reader.at;
    attribute = {text.substr(name_at, after_name - name_at), text.substr(after_name, 0), after_name, false, false};
    skip_space(reader);
    if (reader.at == text.size()) {
        reader.end = TagEnd::cut;
        return false;
    }
    if (text[reader.at] != '=') {
        reader.at = after_name;  // an attribute without a value; the next one begins here
        return true;
    }
    ++reader.at;
    skip_space(reader);
    if (reader.at == text.size()) {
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
    while (reader.at < text.size() && !is_html_space(text[reader.at]) && text[reader.at] != '>')
        ++reader.at;
    if (reader.at == text.size()) {  // the value may go on beyond the window
        reader.end = TagEnd::cut;
        return false;
    }
    attribute.value_at = value_at;
    attribute.value = text.substr(value_at, reader.at - value_at);
    return true;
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
