#include "gateway/declarations.h"

#include <utility>

#include "encodings/charset_names.h"
#include "gateway/html_tag.h"
#include "text/text.h"

// Keeps where a name lies in the head; gives the encoding it names.
static EncodingId keep_name(HeadDeclarations &found, std::string_view head, std::string_view name)
{
    if (found.count < max_declarations)
        found.names[found.count++] = {static_cast<std::size_t>(name.data() - head.data()), name.size()};
    return find_charset_label(name);
}

static std::size_t skip_space_in(std::string_view text, std::size_t i)
{
    while (i < text.size() && is_html_space(text[i]))
        ++i;
    return i;
}

struct NamedValue {
    std::string_view value;
    bool             found;
};

// The quoted value after "= " from i on, as an XML declaration gives its
// pseudo-attributes.
static NamedValue quoted_value_after(std::string_view text, std::size_t i)
{
    i = skip_space_in(text, i);
    if (i == text.size() || text[i] != '=')
        return {{}, false};
    i = skip_space_in(text, i + 1);
    if (i == text.size() || (text[i] != '"' && text[i] != '\''))
        return {{}, false};
    std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos)
        return {{}, false};
    return {text.substr(i + 1, close - i - 1), true};
}

// The name after "charset=" in the value of a <meta http-equiv=content-type>
// tag's content attribute, as a browser takes it: a "charset" without "="
// after it is passed over; nothing after the "=", an unmatched quote or an
// empty name give none.
static NamedValue charset_in_content(std::string_view content)
{
    constexpr std::string_view word = "charset";
    for (std::size_t from = 0;;) {
        std::size_t at = find_nocase(content.substr(from), word);
        if (at == no_position)
            return {{}, false};
        std::size_t i = skip_space_in(content, from + at + word.size());
        if (i == content.size() || content[i] != '=') {
            from = i;
            continue;
        }
        i = skip_space_in(content, i + 1);
        if (i == content.size())
            return {{}, false};
        std::string_view name;
        if (content[i] == '"' || content[i] == '\'') {
            std::size_t close = content.find(content[i], i + 1);
            if (close == std::string_view::npos)
                return {{}, false};
            name = content.substr(i + 1, close - i - 1);
        } else {
            std::size_t end = i;
            while (end < content.size() && !is_html_space(content[end]) && content[end] != ';')
                ++end;
            name = content.substr(i, end - i);
        }
        return {name, !trim_html_space(name).empty()};
    }
}

// The encoding pseudo-attribute of an XML declaration at byte 0.
static NamedValue xml_encoding(std::string_view head, std::size_t &end)
{
    constexpr std::string_view opening = "<?xml";
    end = head.find("?>");
    if (!head.starts_with(opening) || end == std::string_view::npos || !is_html_space(head[opening.size()]))
        return {{}, false};
    std::string_view declaration = head.substr(0, end);
    end += 2;
    constexpr std::string_view word = "encoding";
    for (std::size_t at = declaration.find(word); at != std::string_view::npos; at = declaration.find(word, at + 1)) {
        if (!is_html_space(declaration[at - 1]))
            continue;
        NamedValue name = quoted_value_after(declaration, at + word.size());
        if (name.found)
            return name;
    }
    return {{}, false};
}

// Reads a <meta> tag's attributes, the first of each name counting as for a
// browser: keeps the names it declares, and gives whether it declares one
// and the encoding of the first.
static bool read_meta(TagReader &reader, std::string_view head, HeadDeclarations &found, EncodingId &named)
{
    TagAttribute charset{}, content{};
    bool has_charset = false, has_content = false, has_http_equiv = false, content_type = false;
    TagAttribute attribute;
    while (read_attribute(reader, attribute)) {
        if (!has_charset && equal_nocase(attribute.name, "charset")) {
            has_charset = true;
            charset = attribute;
        } else if (!has_content && equal_nocase(attribute.name, "content")) {
            has_content = true;
            content = attribute;
        } else if (!has_http_equiv && equal_nocase(attribute.name, "http-equiv")) {
            has_http_equiv = true;
            content_type = equal_nocase(trim_html_space(attribute.value), "content-type");
        }
    }
    if (reader.end != TagEnd::closed)
        return false;
    bool declares = false;
    named = EncodingId::none;
    if (has_charset) {
        declares = true;
        // A bare attribute declares nothing that can be read or renamed.
        if (charset.has_value)
            named = keep_name(found, head, trim_html_space(charset.value));
    }
    if (content_type) {
        if (NamedValue name = charset_in_content(content.value); name.found) {
            EncodingId id = keep_name(found, head, trim_html_space(name.value));
            if (!declares)
                named = id;
            declares = true;
            // The two names of one tag are kept in the head's order.
            DeclaredName *last = found.names.data() + found.count - 1;
            if (found.count >= 2 && has_charset && charset.has_value && last[-1].at > last[0].at)
                std::swap(last[-1], last[0]);
        }
    }
    return declares;
}

// Where reading goes on after the markup at at, which is not a start tag: a
// comment, an end tag, "<!", "<?", or a lone "<". npos when it runs past the head.
static std::size_t past_other_markup(std::string_view head, std::size_t at)
{
    std::string_view rest = head.substr(at);
    if (rest.starts_with("<!--")) {
        std::size_t close = rest.find("-->", 4);
        return close == std::string_view::npos ? close : at + close + 3;
    }
    TagReader reader;
    if (!read_end_tag_name(reader, rest).empty())
        return skip_attributes(reader) == TagEnd::closed ? at + reader.at : std::string_view::npos;
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '/' || rest[1] == '?')) {
        std::size_t close = rest.find('>');
        return close == std::string_view::npos ? close : at + close + 1;
    }
    return at + 1;
}

void read_declarations(std::string_view head, bool html, HeadDeclarations &found)
{
    head = head.substr(0, declaration_head_bytes);
    found.count = 0;
    found.byte_order_mark = head.starts_with(utf8_byte_order_mark);
    found.declared = found.byte_order_mark ? EncodingId::utf8 : EncodingId::none;
    bool decided = found.byte_order_mark;
    if (!html)
        return;
    std::size_t at = 0;
    if (NamedValue name = xml_encoding(head, at); name.found) {
        EncodingId id = keep_name(found, head, trim_html_space(name.value));
        if (!decided)
            found.declared = id;
        decided = true;
    } else {
        at = 0;
    }
    while ((at = head.find('<', at)) != std::string_view::npos) {
        TagReader reader;
        std::string_view name = read_tag_name(reader, head.substr(at));
        if (name.empty()) {
            at = past_other_markup(head, at);
            continue;
        }
        if (equal_nocase(name, "meta")) {
            EncodingId named;
            if (read_meta(reader, head, found, named) && !decided) {
                found.declared = named;
                decided = true;
            }
        } else {
            skip_attributes(reader);
        }
        if (reader.end != TagEnd::closed)
            return;  // the head ends inside the tag
        at += reader.at;
    }
}
