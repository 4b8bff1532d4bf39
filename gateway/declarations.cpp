#include "gateway/declarations.h"

#include <array>

#include "encodings/encoding_names.h"
#include "gateway/html_tag.h"
#include "text/text.h"

// What a declaration read says: nothing (an unknown label, or none), or a
// label the table knows, of one of Tessaline's encodings or of one it lacks
// (id none). Only a known label ends the pre-scan.
struct Decision {
    bool       decided;
    EncodingId id;
};

static Decision decision_of(NameLookup label)
{
    return {label.kind != NameKind::unknown, label.id};
}

// Keeps where a name lies in the head, while there is room.
static void keep_name(HeadDeclarations &found, std::string_view head, std::string_view name)
{
    if (found.count < max_declarations)
        found.names[found.count++] = {static_cast<std::size_t>(name.data() - head.data()), name.size()};
}

// Where Chromium looks for a charset's name, every byte up to 0x20 is white space.
static bool is_space_or_control(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

static std::size_t skip_spaces_and_controls(std::string_view text, std::size_t i)
{
    while (i < text.size() && is_space_or_control(text[i]))
        ++i;
    return i;
}

// The quoted name of the XML declaration at the start of text, as Chromium
// reads one even in HTML: "<?xml" up to the first ">", the first "encoding"
// in it, "=" and a name in either quote. No data when there is none.
static std::string_view xml_encoding(std::string_view text)
{
    constexpr std::string_view word = "encoding";
    if (!text.starts_with("<?xml"))
        return {};
    std::size_t end = text.find('>');
    if (end == std::string_view::npos)
        return {};
    std::string_view declaration = text.substr(0, end);
    std::size_t at = declaration.find(word);
    if (at == std::string_view::npos)
        return {};
    std::size_t i = skip_spaces_and_controls(declaration, at + word.size());
    if (i == declaration.size() || declaration[i] != '=')
        return {};
    i = skip_spaces_and_controls(declaration, i + 1);
    if (i == declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
        return {};
    std::size_t close = declaration.find(declaration[i], i + 1);
    if (close == std::string_view::npos)
        return {};
    return declaration.substr(i + 1, close - i - 1);
}

// An XML declaration's name is taken as it stands: one with white space or
// a control in it names nothing.
static NameLookup xml_label(std::string_view name)
{
    for (char c : name) {
        if (is_space_or_control(c))
            return {NameKind::unknown, EncodingId::none};
    }
    return find_web_label(name);
}

// The name after "charset=" in the value of a <meta> tag's content attribute,
// as Chromium takes it: a "charset" without "=" after it is passed over; the
// name is quoted, or ends at white space, a quote or ";". Empty for none, and
// for an unmatched quote.
static std::string_view charset_in_content(std::string_view content)
{
    constexpr std::string_view word = "charset";
    for (std::size_t from = 0;;) {
        std::size_t at = find_nocase(content.substr(from), word);
        if (at == no_position)
            return {};
        std::size_t i = skip_spaces_and_controls(content, from + at + word.size());
        if (i == content.size() || content[i] != '=') {
            from = i;
            continue;
        }
        i = skip_spaces_and_controls(content, i + 1);
        char quote = 0;
        if (i < content.size() && (content[i] == '"' || content[i] == '\''))
            quote = content[i++];
        std::size_t end = i;
        while (end < content.size() &&
               (quote ? content[end] != quote
                      : !is_space_or_control(content[end]) && content[end] != '"' && content[end] != '\'' &&
                            content[end] != ';'))
            ++end;
        if (quote && end == content.size())
            return {};
        return content.substr(i, end - i);
    }
}

// Keeps where a name lies in the head in its place among the names kept,
// which are in the head's order: the first max_declarations of them stay.
static void keep_name_in_order(HeadDeclarations &found, std::string_view head, std::string_view name)
{
    const DeclaredName kept{static_cast<std::size_t>(name.data() - head.data()), name.size()};
    std::size_t i = found.count;
    if (i == max_declarations) {
        if (found.names[i - 1].at < kept.at)
            return;
        --i;  // the last gives way
    } else {
        ++found.count;
    }
    for (; i > 0 && found.names[i - 1].at > kept.at; --i)
        found.names[i] = found.names[i - 1];
    found.names[i] = kept;
}

// Reads a <meta> tag's attributes as Chromium does: an http-equiv of
// content-type anywhere makes content count; the last charset attribute
// decides, and else the last content that names a charset. Keeps the names
// a browser may read, in the head's order; gives the encoding a whole tag
// names. A content before the http-equiv is read once the tag has been.
static Decision read_meta(TagReader &reader, std::string_view head, HeadDeclarations &found)
{
    enum class Mode : unsigned char { none, charset, content };
    const TagReader start = reader;
    const std::size_t first = found.count;
    Mode mode = Mode::none;
    std::string_view named;
    bool content_type = false;
    std::array<std::string_view, max_declarations> early;  // contents before the http-equiv
    std::size_t early_count = 0;
    bool early_dropped = false;
    TagAttribute attribute;
    while (read_attribute(reader, attribute)) {
        if (equal_nocase(attribute.name, "http-equiv")) {
            content_type = content_type || equal_nocase(attribute.value, "content-type");
        } else if (equal_nocase(attribute.name, "charset")) {
            mode = Mode::charset;
            named = attribute.value;
            // A bare attribute declares nothing that can be renamed.
            if (attribute.has_value)
                keep_name(found, head, trim_html_space(attribute.value));
        } else if (equal_nocase(attribute.name, "content")) {
            if (!content_type) {
                if (early_count < early.size())
                    early[early_count++] = attribute.value;
                else
                    early_dropped = true;
                continue;
            }
            std::string_view name = charset_in_content(attribute.value);
            if (name.empty())
                continue;
            if (mode != Mode::charset) {
                mode = Mode::content;
                named = name;
            }
            keep_name(found, head, trim_html_space(name));
        }
    }
    if (reader.end != TagEnd::closed) {
        found.count = first;  // a tag the head cuts declares nothing
        return {};
    }
    if (content_type && early_dropped) {
        // More contents than there is room for: read the tag again, knowing.
        found.count = first;
        reader = start;
        mode = Mode::none;
        while (read_attribute(reader, attribute)) {
            bool charset = equal_nocase(attribute.name, "charset");
            if (!charset && !equal_nocase(attribute.name, "content"))
                continue;
            std::string_view name = charset ? attribute.value : charset_in_content(attribute.value);
            if (!charset && name.empty())
                continue;
            if (charset || mode != Mode::charset) {
                mode = charset ? Mode::charset : Mode::content;
                named = name;
            }
            if (attribute.has_value)
                keep_name(found, head, trim_html_space(name));
        }
    } else if (content_type) {
        std::string_view last;
        for (std::size_t i = 0; i < early_count; ++i) {
            std::string_view name = charset_in_content(early[i]);
            if (name.empty())
                continue;
            last = name;
            keep_name_in_order(found, head, trim_html_space(name));
        }
        // A later content or a charset attribute wins over the early ones.
        if (!last.empty() && mode == Mode::none) {
            mode = Mode::content;
            named = last;
        }
    }
    if (mode == Mode::none)
        return {};
    return decision_of(find_web_label(trim_html_space(named)));
}

// Where reading goes on after the markup at at, which is not a start tag: a
// comment, an end tag, "<!", "<?", or a lone "<". npos when it runs past the head.
static std::size_t past_other_markup(std::string_view head, std::size_t at)
{
    std::string_view rest = head.substr(at);
    if (rest.starts_with("<!--")) {
        // The comment's own dashes may end it ("<!-->", "<!--->"), and so may "--!>".
        if (rest.substr(4).starts_with('>'))
            return at + 5;
        if (rest.substr(4).starts_with("->"))
            return at + 6;
        for (std::size_t dashes = rest.find("--", 4); dashes != std::string_view::npos;
             dashes = rest.find("--", dashes + 1)) {
            std::string_view after = rest.substr(dashes + 2);
            if (after.starts_with('>'))
                return at + dashes + 3;
            if (after.starts_with("!>"))
                return at + dashes + 4;
        }
        return std::string_view::npos;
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

// True for an element whose text holds no tags for the browser (RCDATA,
// RAWTEXT, script data and plain text): title, textarea, script, style,
// xmp, iframe, noembed, noframes and plaintext. Every tag's name is asked.
static bool is_text_element(std::string_view name)
{
    switch (name.size()) {
    case 3:
        return equal_nocase(name, "xmp");
    case 5:
        return equal_nocase(name, "title") || equal_nocase(name, "style");
    case 6:
        return equal_nocase(name, "script") || equal_nocase(name, "iframe");
    case 7:
        return equal_nocase(name, "noembed");
    case 8:
        return equal_nocase(name, "textarea") || equal_nocase(name, "noframes");
    case 9:
        return equal_nocase(name, "plaintext");
    default:
        return false;
    }
}

// Where the text of the element name that begins at from ends: the "<" of its
// end tag ("</name" and white space, "/" or ">"); npos when the head ends first.
static std::size_t end_of_text(std::string_view head, std::size_t from, std::string_view name)
{
    if (equal_nocase(name, "plaintext"))
        return std::string_view::npos;  // no end tag ends it
    for (std::size_t at = head.find("</", from); at != std::string_view::npos; at = head.find("</", at + 2)) {
        std::size_t after = at + 2 + name.size();
        if (after < head.size() && equal_nocase(head.substr(at + 2, name.size()), name) &&
            (is_html_space(head[after]) || head[after] == '/' || head[after] == '>'))
            return at;
    }
    return std::string_view::npos;
}

// Reads the tags of the head from at on: keeps every <meta> tag's names, and
// gives what the first that names a known label says.
static Decision read_metas(std::string_view head, std::size_t at, HeadDeclarations &found)
{
    Decision first{};
    while ((at = head.find('<', at)) != std::string_view::npos) {
        TagReader reader;
        std::string_view name = read_tag_name(reader, head.substr(at));
        if (name.empty()) {
            at = past_other_markup(head, at);
            continue;
        }
        if (equal_nocase(name, "meta")) {
            Decision meta = read_meta(reader, head, found);
            if (!first.decided)
                first = meta;
        } else {
            skip_attributes(reader);
        }
        if (reader.end != TagEnd::closed)
            break;  // the head ends inside the tag
        at += reader.at;
        if (is_text_element(name))
            at = end_of_text(head, at, name);
    }
    return first;
}

void read_declarations(std::string_view head, bool html, HeadDeclarations &found)
{
    head = head.substr(0, declaration_head_bytes);
    found.count = 0;
    found.byte_order_mark = head.starts_with(utf8_byte_order_mark);
    found.declared = found.byte_order_mark ? EncodingId::utf8 : EncodingId::none;
    if (!html)
        return;
    // Behind a byte order mark, which decides, the declarations are still kept.
    std::size_t start = found.byte_order_mark ? utf8_byte_order_mark.size() : 0;
    Decision xml{};
    if (std::string_view name = xml_encoding(head.substr(start)); name.data()) {
        keep_name(found, head, name);
        xml = decision_of(xml_label(name));
    }
    Decision meta = read_metas(head, start, found);
    if (found.byte_order_mark)
        return;
    // A meta wins over the XML declaration before it, as in Chromium.
    Decision decision = meta.decided ? meta : xml;
    if (decision.decided)
        found.declared = decision.id;
}
