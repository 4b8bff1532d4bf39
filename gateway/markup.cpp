#include "gateway/markup.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "encodings/charset_names.h"
#include "encodings/conversion.h"
#include "gateway/converted_output.h"
#include "gateway/bar.h"
#include "gateway/document.h"
#include "gateway/pieces.h"
#include "gateway/served_types.h"
#include "gateway/exchange.h"
#include "gateway/html_tag.h"
#include "gateway/link_escape.h"
#include "request/output.h"
#include "text/text.h"

static_assert(max_markup_edits >= max_declarations + 4, "the head's edits, one tag's and a directive's fit");

// What plain ASCII written by the gateway goes through.
inline constexpr Conversion no_conversion{ConversionKind::none, nullptr, nullptr, nullptr};

static bool reads_tags(const MarkupState &markup)
{
    const MarkupModes &modes = markup.modes;
    return modes.html && (modes.form_charset || modes.keep_links || markup.bar_pending);
}

static bool wants_head(const MarkupModes &modes)
{
    return modes.declared_source || modes.follow_target;
}

// True while a later write may still have to be edited.
static bool still_editing(const MarkupState &markup, std::uint64_t written_to)
{
    return reads_tags(markup) || markup.modes.rename_mycharset || markup.count > 0 ||
           markup.skip_to > written_to || (!markup.head_read && wants_head(markup.modes));
}

void start_markup(MarkupState &markup, const MarkupModes &modes)
{
    markup.modes = modes;
    markup.head_read = false;
    markup.bar_pending = modes.html && modes.bar_on_top;
    markup.scanned_to = 0;
    markup.skip_to = 0;
    markup.count = 0;
    markup.handed_text = {};
    markup.handed_at = 0;
    markup.written_to = 0;
    start_scan(markup.scan);
    markup.editing = still_editing(markup, 0);
}

bool markup_finds_markers(const MarkupState &markup)
{
    return markup.editing && !markup.bar_pending && reads_tags(markup);
}

bool markup_wants_head(const MarkupState &markup)
{
    return !markup.head_read && wants_head(markup.modes);
}

// Queues an edit in document order; one that does not fit is not made.
static void queue_edit(MarkupState &markup, const MarkupEdit &edit)
{
    if (markup.count == markup.edits.size())
        return;
    std::size_t i = markup.count++;
    for (; i > 0 && markup.edits[i - 1].at > edit.at; --i)
        markup.edits[i] = markup.edits[i - 1];
    markup.edits[i] = edit;
}

static void drop_first_edit(MarkupState &markup)
{
    std::copy(markup.edits.begin() + 1, markup.edits.begin() + static_cast<std::ptrdiff_t>(markup.count),
              markup.edits.begin());
    --markup.count;
}

void read_markup_head(Exchange &x, std::string_view head)
{
    GatewayState &gateway = x.gateway;
    MarkupState &markup = gateway.markup;
    markup.head_read = true;
    HeadDeclarations found;
    read_declarations(head, markup.modes.html, found);
    if (markup.modes.declared_source && found.declared != EncodingId::none)
        gateway.source_encoding = found.declared;
    if (markup.modes.follow_target) {
        if (found.byte_order_mark)
            queue_edit(markup, {0, utf8_byte_order_mark.size(), EditKind::byte_order_mark});
        for (std::size_t i = 0; i < found.count; ++i) {
            // A name that holds the placeholder is the author's to fill in: it stays, filled in.
            if (head.substr(found.names[i].at, found.names[i].length).find(charset_placeholder) ==
                std::string_view::npos)
                queue_edit(markup, {found.names[i].at, static_cast<std::uint32_t>(found.names[i].length),
                                    EditKind::declared_name});
        }
    }
    markup.editing = still_editing(markup, 0);
}

void set_markup_text(MarkupState &markup, std::string_view text, std::uint64_t at)
{
    markup.handed_text = text;
    markup.handed_at = at;
    // The text begins with a piece: the pieces in it are counted from there.
    markup.line_at = at;
    markup.line_looked_to = at;
}

// The document offset of text when it lies in the text handed on.
static bool offset_in_handed_text(const MarkupState &markup, std::string_view text, std::uint64_t &at)
{
    auto first = reinterpret_cast<std::uintptr_t>(markup.handed_text.data());
    auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    if (!text.data() || begin < first || begin + text.size() > first + markup.handed_text.size())
        return false;
    at = markup.handed_at + (begin - first);
    return true;
}

void rename_directive_name(MarkupState &markup, std::string_view name)
{
    std::uint64_t at;
    if (markup.modes.rename_mycharset && offset_in_handed_text(markup, name, at))
        queue_edit(markup, {at, static_cast<std::uint32_t>(name.size()), EditKind::mycharset_name});
}

// --- links ---

// The gateway's folder: its script path up to its last "/", which the
// gateway's own links (and its siblings') begin with.
static std::string_view gateway_folder(const GatewayState &gateway)
{
    std::string_view script = gateway.script_path;
    std::size_t slash = script.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : script.substr(0, slash + 1);
}

// Where the first of the bytes that end a part of a link ("/" when
// with_slash, "?" and "#") stands from from on; value.size() when none. A
// plain loop: a link is short, and find_first_of looks each byte up in the set.
static std::size_t part_end(std::string_view value, std::size_t from, bool with_slash)
{
    for (; from < value.size(); ++from) {
        char c = value[from];
        if (c == '?' || c == '#' || (with_slash && c == '/'))
            return from;
    }
    return value.size();
}

// True for a host that is the request's SERVER_NAME (an IPv6 one in brackets).
static bool is_server_host(const RequestEnv &request, std::string_view host)
{
    std::string_view server = request.server_name;
    if (server.empty())
        return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']' && !server.starts_with('['))
        host = host.substr(1, host.size() - 2);
    return equal_nocase(host, server);
}

// The length of an http or https address's scheme and authority when they
// name this server, else npos.
static std::size_t this_server_prefix(const RequestEnv &request, std::string_view value)
{
    std::string_view default_port;
    std::size_t authority_at;
    if (find_nocase(value.substr(0, 7), "http://") == 0) {
        default_port = "80";
        authority_at = 7;
    } else if (find_nocase(value.substr(0, 8), "https://") == 0) {
        default_port = "443";
        authority_at = 8;
    } else {
        return std::string_view::npos;
    }
    std::size_t authority_end = part_end(value, authority_at, true);
    std::string_view authority = value.substr(authority_at, authority_end - authority_at);
    if (authority.find('@') != std::string_view::npos)
        return std::string_view::npos;  // an address with user information is meant as written
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos)
        colon = std::string_view::npos;  // the colons of an IPv6 address
    std::string_view host = authority.substr(0, colon);
    if (!is_server_host(request, host))
        return std::string_view::npos;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!port.empty() && port != default_port && port != request.server_port)
            return std::string_view::npos;
    }
    return authority_end;
}

std::size_t site_link_prefix(const Exchange &x, std::string_view value)
{
    std::size_t path_at = 0;
    if (!value.starts_with('/')) {
        path_at = this_server_prefix(x.request, value);
        if (path_at == std::string_view::npos)
            return path_at;
    }
    std::string_view path = value.substr(path_at);
    path = path.substr(0, part_end(path, 0, false));
    if (!path.starts_with('/') || path.starts_with("//"))
        return std::string_view::npos;
    std::string_view folder = gateway_folder(x.gateway);
    if (folder.empty() || path.starts_with(folder))
        return std::string_view::npos;  // the gateway's own address, or no folder to tell it by
    if (path.ends_with('/'))
        return path_at;
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !find_extension(name.substr(dot + 1)))
        return std::string_view::npos;
    return path_at;
}

// --- tags ---

// The tags whose links lead to pages, and the attribute that holds each link.
struct LinkTag {
    std::string_view name;       // the tag's name, lower case
    std::string_view attribute;  // the attribute that holds its link
};

inline constexpr std::array<LinkTag, 6> link_tags{{
    {"a", "href"}, {"area", "href"}, {"link", "href"}, {"form", "action"}, {"frame", "src"}, {"iframe", "src"},
}};

static const LinkTag *link_tag_named(std::string_view name)
{
    for (const LinkTag &tag : link_tags) {
        if (equal_nocase(name, tag.name))
            return &tag;
    }
    return nullptr;
}

// Where the piece that holds the document's byte at ends, at most: the text
// handed on begins with a piece, and a piece ends after a line feed or
// max_piece_bytes from its beginning. What a line's beginning was looked
// for is not looked at again.
static std::uint64_t piece_end_of(MarkupState &markup, std::uint64_t at)
{
    const char *text = markup.handed_text.data();
    const std::uint64_t text_at = markup.handed_at;
    if (at > markup.line_looked_to) {
        std::size_t from = static_cast<std::size_t>(markup.line_looked_to - text_at);
        if (const void *lf = ::memrchr(text + from, '\n', static_cast<std::size_t>(at - markup.line_looked_to)))
            markup.line_at = text_at + static_cast<std::size_t>(static_cast<const char *>(lf) - text) + 1;
        markup.line_looked_to = at;
    }
    std::uint64_t end = markup.line_at + ((at - markup.line_at) / max_piece_bytes + 1) * max_piece_bytes;
    std::size_t rest = static_cast<std::size_t>(std::min<std::uint64_t>(end, text_at + markup.handed_text.size()) - at);
    if (const void *lf = std::memchr(text + (at - text_at), '\n', rest))
        end = text_at + static_cast<std::size_t>(static_cast<const char *>(lf) - text) + 1;
    return end;
}

// True when an edit already waiting changes bytes inside (from, to).
static bool edit_within(const MarkupState &markup, std::uint64_t from, std::uint64_t to)
{
    for (std::size_t i = 0; i < markup.count; ++i) {
        if (markup.edits[i].at > from && markup.edits[i].at < to)
            return true;
    }
    return false;
}

// Reads the start tag at document offset at, from its window of the text
// handed on, as its reader gets it through the conversion: queues its edits
// when it is a link tag read whole and for certain, and gives where the walk
// goes on, past the tag; 0 when the walk is to go through the tag itself.
// A character that is not ASCII beyond the tag's first piece may be written
// otherwise (a directive there may change the conversion), and a directive
// or another edit inside the tag changes what the reader gets of it: such a
// tag is not edited.
static std::uint64_t read_tag(Exchange &x, std::uint64_t at, const Conversion &conversion)
{
    MarkupState &markup = x.gateway.markup;
    std::string_view window =
        markup.handed_text.substr(static_cast<std::size_t>(at - markup.handed_at), max_tag_bytes);
    ConvertedTagReader reader;
    std::string_view name =
        read_tag_name(reader, window, conversion, static_cast<std::size_t>(piece_end_of(markup, at) - at));
    const LinkTag *tag = name.empty() ? nullptr : link_tag_named(name);
    if (!tag)
        return 0;
    bool form = tag->attribute == "action";
    if (!form && !markup.modes.keep_links)
        return 0;
    bool has_accept_charset = false, seen_link = false, rewrite_link = false;
    MarkupEdit link{};
    TagAttribute attribute;
    while (read_attribute(reader, attribute)) {
        if (form && equal_nocase(attribute.name, "accept-charset")) {
            has_accept_charset = true;
        } else if (!seen_link && equal_nocase(attribute.name, tag->attribute)) {
            seen_link = true;  // a browser follows the first, and only that one is rewritten
            std::size_t prefix = std::string_view::npos;
            if (markup.modes.keep_links && attribute.has_value)
                prefix = site_link_prefix(x, attribute.value);
            if (prefix != std::string_view::npos) {
                rewrite_link = true;
                link = {at + attribute.value_at, static_cast<std::uint32_t>(prefix), EditKind::script_name};
            }
        }
    }
    if (reader.end != TagEnd::closed || reader.uncertain ||
        window.substr(0, reader.at).find("<!--") != std::string_view::npos || edit_within(markup, at, at + reader.at))
        return 0;
    if (form && markup.modes.form_charset && !has_accept_charset)
        queue_edit(markup, {at + 1 + name.size(), 0, EditKind::accept_charset});
    if (rewrite_link)
        queue_edit(markup, link);
    leave_start_tag(markup.scan, name);
    return at + reader.at;
}

#if defined(__x86_64__)
// The first "<" from from on that is followed by such a letter; where fewer
// than 65 bytes are left when there is none. Most blocks of a page hold no
// "<" at all: 64 bytes are passed over with one test, and the letter after
// each "<" found is looked at alone.
__attribute__((target("avx2"))) static std::size_t find_link_tag_avx2(std::string_view text, std::size_t from)
{
    const __m256i open = _mm256_set1_epi8('<');
    for (; from + 65 <= text.size(); from += 64) {
        const char *at = text.data() + from;
        auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), open)));
        auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 32)), open)));
        for (std::uint64_t opens = std::uint64_t{high} << 32 | low; opens != 0; opens &= opens - 1) {
            auto i = static_cast<std::size_t>(std::countr_zero(opens));
            if (may_begin_link_tag(at[i + 1]))
                return from + i;
        }
    }
    return from;
}
#endif

// Where the first "<" that may begin a tag whose link is rewritten stands,
// from from on; text.size() when nowhere.
static std::size_t find_link_tag(std::string_view text, std::size_t from)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        from = find_link_tag_avx2(text, from);
        if (from + 65 <= text.size())
            return from;
    }
#endif
    for (; from + 1 < text.size(); ++from) {
        if (text[from] == '<' && may_begin_link_tag(text[from + 1]))
            return from;
    }
    return text.size();
}

// The first "<" from from on that is followed by a letter: where a start
// tag may begin; text.size() when nowhere. Only the head is looked at so.
static std::size_t find_start_tag(std::string_view text, std::size_t from)
{
    for (; from + 1 < text.size(); ++from) {
        if (text[from] == '<' && is_ascii_letter(text[from + 1]))
            return from;
    }
    return text.size();
}

// The elements a head holds: before one of them, the body has not begun.
inline constexpr std::array<std::string_view, 13> head_elements{
    "html", "head", "title", "base", "basefont", "bgsound", "link", "meta", "noscript", "script", "style",
    "template", "noframes"};

// Where the body begins, when the walk stands at at, a start tag's "<" or
// the first byte of text: the bar on top goes right after a <body> tag read
// whole, or before any other content (a browser begins the body there); a
// page of frames gets none, as the bar would undo its frameset. False when
// at holds a tag of the head, which the walk goes on through.
static bool place_top_bar(Exchange &x, std::uint64_t at, const Conversion &conversion)
{
    MarkupState &markup = x.gateway.markup;
    std::string_view window =
        markup.handed_text.substr(static_cast<std::size_t>(at - markup.handed_at), max_tag_bytes);
    std::uint64_t place = at;
    if (window.starts_with('<')) {
        ConvertedTagReader reader;
        std::string_view name =
            read_tag_name(reader, window, conversion, static_cast<std::size_t>(piece_end_of(markup, at) - at));
        for (std::string_view head : head_elements) {
            if (equal_nocase(name, head))
                return false;
        }
        if (equal_nocase(name, "frameset")) {
            markup.bar_pending = false;
            return true;
        }
        if (equal_nocase(name, "body")) {
            TagAttribute attribute;
            while (read_attribute(reader, attribute)) {
            }
            // A tag too long to read whole, or read only maybe, gets the bar before it.
            if (reader.end == TagEnd::closed && !reader.uncertain && !edit_within(markup, at, at + reader.at))
                place = at + reader.at;
        }
    }
    markup.bar_pending = false;
    queue_edit(markup, {place, 0, EditKind::bar});
    return true;
}

// Walks the markup of the text handed on from where it stands to limit, end
// being the end of the text now written, and reads each tag that may be a
// link tag, up to the first that queues an edit; in the head, while the bar
// on top is to be placed, each start tag and the first text. A watch finds
// the markers on the way (see walk_markup), and the walk stops at the first's
// piece; there is none while the bar is pending.
static void read_tags(Exchange &x, std::uint64_t limit, std::uint64_t end, const Conversion &conversion,
                      MarkerWatch *watch)
{
    MarkupState &markup = x.gateway.markup;
    const std::uint64_t handed_at = markup.handed_at;
    std::size_t count = markup.count;
    std::string_view text = markup.handed_text.substr(0, static_cast<std::size_t>(end - handed_at));
    char after = text.size() < markup.handed_text.size() ? markup.handed_text[text.size()] : '\0';
    std::uint64_t at = markup.scanned_to;
    while (at < limit && markup.count == count && reads_tags(markup)) {
        bool in_head = markup.bar_pending;
        if (in_head) {
            at = handed_at + walk_to_content(markup.scan, text, static_cast<std::size_t>(at - handed_at),
                                             static_cast<std::size_t>(limit - handed_at), conversion, after);
            if (at >= limit || place_top_bar(x, at, conversion))
                break;
        } else {
            at = handed_at + walk_markup(markup.scan, text, static_cast<std::size_t>(at - handed_at),
                                         static_cast<std::size_t>(limit - handed_at), conversion, true, after,
                                         watch);
            if (at >= limit)
                break;
            // A tag to read: read where its piece holds no marker.
            if (watch && !piece_is_clear(*watch, static_cast<std::size_t>(at - handed_at)))
                break;
        }
        bool links = markup.modes.form_charset || markup.modes.keep_links;
        if (std::uint64_t past = links ? read_tag(x, at, conversion) : 0; past != 0) {
            at = past;
            if (watch)  // what the tag took in is looked at for markers too
                look_for_markers(*watch, static_cast<std::size_t>(at - handed_at));
        } else {
            enter_tag(markup.scan);
            ++at;
        }
    }
    markup.scanned_to = std::max(markup.scanned_to, at);
}

// Reads the markup on through text written where the walk stands.
static void read_through(MarkupState &markup, std::string_view text, const Conversion &conversion)
{
    end_waiting_char(markup.scan);  // a character the document left unfinished is written as spaces
    walk_markup(markup.scan, text, 0, text.size(), conversion, false, '\0');
}

// Text written in place of document bytes left out: read when the walk
// stands where they begin (inside a tag read whole, its own bytes were).
static void read_in_place(MarkupState &markup, std::string_view text, const Conversion &conversion)
{
    if (reads_tags(markup) && markup.scanned_to == markup.written_to)
        read_through(markup, text, conversion);
}

void read_markup_through(MarkupState &markup, std::string_view text)
{
    read_in_place(markup, text, no_conversion);
}

std::size_t markup_hold(const MarkupState &markup, std::string_view text, std::size_t handed)
{
    if (!reads_tags(markup) || text.size() >= handed + max_tag_bytes)
        return std::string_view::npos;
    std::size_t from = text.size() < max_tag_bytes ? 0 : text.size() - max_tag_bytes + 1;
    std::size_t open = markup.bar_pending ? find_start_tag(text.substr(0, handed + 1), from)
                                          : find_link_tag(text.substr(0, handed + 1), from);
    // A "<" that ends the text may begin one too: what follows it is still to come.
    if (open >= handed && handed == text.size() && handed > 0 && text[handed - 1] == '<')
        open = handed - 1;
    return open < handed ? open : std::string_view::npos;
}

// --- writing ---

static const LinkEscapes &script_path_escapes()
{
    static const LinkEscapes escapes = [] {
        LinkEscapes e = path_link_escapes(high_byte_link_escapes());
        e[static_cast<unsigned char>('&')] = true;
        return e;
    }();
    return escapes;
}

// Writes text, plain ASCII, as it stands: no conversion applies.
static void write_plain(Exchange &x, std::string_view text)
{
    switch_conversion(x, ConversionKind::none);
    output_write(x.out, text);
}

// Writes text with the bytes escapes names as %XX, straight into the output.
static void write_escaped(Exchange &x, std::string_view text, const LinkEscapes &escapes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    switch_conversion(x, ConversionKind::none);
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (!escapes[b])
            continue;
        const char code[3] = {'%', hex[b >> 4], hex[b & 15]};
        output_write(x.out, text.substr(from, i - from));
        output_write(x.out, {code, 3});
        from = i + 1;
    }
    output_write(x.out, text.substr(from));
}

// Writes what an edit puts in place of its bytes, and notes the bytes it
// replaces. What it writes is ASCII, written as it is made: nothing is built.
// Gives what a replacing edit wrote, for the walk of the markup to read.
static std::string_view make_edit(Exchange &x, const MarkupEdit &edit)
{
    MarkupState &markup = x.gateway.markup;
    const GatewayState &gateway = x.gateway;
    std::uint64_t replaced = edit.length;
    std::string_view written;
    switch (edit.kind) {
    case EditKind::byte_order_mark:
        // Kept for a UTF-8 reader and wherever the bytes are not read as UTF-8.
        if (gateway.source_encoding != EncodingId::utf8 || gateway.target_encoding == EncodingId::utf8)
            replaced = 0;
        break;
    case EditKind::declared_name:
        written = declaration_name_of(gateway.target_encoding);
        write_plain(x, written);
        break;
    case EditKind::mycharset_name:
        written = labels_of(gateway.target_encoding).code_name;
        write_plain(x, written);
        break;
    case EditKind::accept_charset:
        if (std::string_view name = charset_name_of(gateway.source_encoding); !name.empty()) {
            write_plain(x, " accept-charset=\"");
            output_write(x.out, name);
            output_write(x.out, "\"");
        }
        break;
    case EditKind::script_name:
        write_escaped(x, gateway.script_path, script_path_escapes());
        break;
    case EditKind::bar:
        write_bar_here(x);
        break;
    }
    markup.skip_to = std::max(markup.skip_to, edit.at + replaced);
    return written;
}

// Writes the document's bytes [from, to) of text, which begins at offset
// text_at, leaving out those an edit replaces.
static void write_between(Exchange &x, std::string_view text, std::uint64_t text_at, std::uint64_t from,
                          std::uint64_t to, const Conversion &conversion)
{
    from = std::min(std::max(from, x.gateway.markup.skip_to), to);
    if (from < to)
        write_converted(x, text.substr(static_cast<std::size_t>(from - text_at), static_cast<std::size_t>(to - from)),
                        conversion);
}

// The end of what write_edited writes of text, which begins at the document
// offset at: all of it, or with a watch no further than the first marker's
// piece.
static std::uint64_t watched_end(const MarkupState &markup, const MarkerWatch *watch, std::uint64_t end)
{
    if (!watch || watch->found == std::string_view::npos)
        return end;
    return std::min(end, markup.handed_at + watch->found_piece);
}

// Writes text of the handed text, which begins at the document offset at,
// with the edits that fall into it made; with a watch, up to the piece of the
// first marker the walk finds. Gives the end of what it wrote.
static std::uint64_t write_edited_at(Exchange &x, std::string_view text, std::uint64_t at,
                                     const Conversion &conversion, MarkerWatch *watch)
{
    MarkupState &markup = x.gateway.markup;
    const bool tags = reads_tags(markup);
    std::uint64_t end = at + text.size();
    auto relative = [&](std::uint64_t offset) { return static_cast<std::size_t>(offset - markup.handed_at); };
    if (tags && markup.scanned_to < at) {
        // The bytes before at were left out, and what took their place was read.
        end_waiting_char(markup.scan);
        markup.scanned_to = at;
    }
    if (watch) {
        // The walk may stand past where text begins: what it passed is looked at too.
        look_for_markers(*watch, relative(std::min(end, std::max(markup.scanned_to, markup.skip_to))));
        end = watched_end(markup, watch, end);
    }
    std::uint64_t written = at;
    for (;;) {
        // An edit before what is written lay in text the directives left out,
        // and one within the bytes an edit replaced has nothing left to change.
        while (markup.count > 0 && (markup.edits[0].at < written || markup.edits[0].at < markup.skip_to))
            drop_first_edit(markup);
        std::uint64_t limit = markup.count > 0 ? std::min(end, markup.edits[0].at) : end;
        if (tags && markup.scanned_to < limit) {
            std::size_t before = markup.count;
            read_tags(x, limit, end, conversion, watch);
            end = watched_end(markup, watch, end);
            if (markup.count != before)
                continue;  // a tag's edit may come first
        }
        const MarkupEdit *next = markup.count > 0 ? &markup.edits[0] : nullptr;
        if (watch) {
            // What is written up to the next edit, and the edit, lie before
            // the first marker's piece: the markers of the edit's piece are known first.
            std::uint64_t upto = next && next->at < end ? next->at : end;
            if (upto < end)
                piece_is_clear(*watch, relative(upto));
            else
                look_for_markers(*watch, relative(end));
            end = watched_end(markup, watch, end);
        }
        // An insertion at the end is made here: the next text may be a bar.
        bool made_here = next && (next->length == 0 ? next->at <= end : next->at < end);
        std::uint64_t until = made_here ? next->at : end;
        write_between(x, text, at, written, until, conversion);
        written = until;
        if (!made_here)
            break;
        MarkupEdit edit = *next;
        drop_first_edit(markup);
        std::string_view replacement = make_edit(x, edit);
        // The walk, where a replaced name begins, reads what took its place.
        if (tags && edit.length > 0 && markup.scanned_to == edit.at) {
            read_through(markup, replacement, no_conversion);
            markup.scanned_to = std::max(markup.scanned_to, markup.skip_to);
            if (watch) {
                look_for_markers(*watch, relative(std::min(markup.scanned_to, at + text.size())));
                end = watched_end(markup, watch, end);
            }
        }
    }
    markup.written_to = end;
    markup.editing = still_editing(markup, end);
    return end;
}

void write_edited(Exchange &x, std::string_view text, const Conversion &conversion)
{
    std::uint64_t at;
    if (!offset_in_handed_text(x.gateway.markup, text, at)) {
        read_in_place(x.gateway.markup, text, conversion);
        write_converted(x, text, conversion);
        return;
    }
    write_edited_at(x, text, at, conversion, nullptr);
}

std::size_t write_edited_to_marker(Exchange &x, std::string_view text, std::size_t end, const Conversion &conversion,
                                   std::size_t &marker)
{
    MarkupState &markup = x.gateway.markup;
    std::uint64_t at;
    marker = std::string_view::npos;
    if (!offset_in_handed_text(markup, text, at))
        return 0;
    const std::size_t from = static_cast<std::size_t>(at - markup.handed_at);
    MarkerWatch watch = watch_markers(markup.handed_text, from, from + end);
    std::uint64_t written = write_edited_at(x, text.substr(0, end), at, conversion, &watch);
    if (watch.found != std::string_view::npos && markup.handed_at + watch.found_piece == written)
        marker = watch.found - from;
    return static_cast<std::size_t>(written - at);
}

void write_document_text(Exchange &x, std::string_view text, const Conversion &conversion)
{
    if (x.gateway.markup.editing)
        write_edited(x, text, conversion);
    else
        write_converted(x, text, conversion);
}

void write_filled_in(Exchange &x, std::string_view text, const Conversion &conversion)
{
    std::string_view code = labels_of(x.gateway.target_encoding).code_name;
    std::size_t from = 0;
    for (std::size_t at = text.find(charset_placeholder); at != std::string_view::npos;
         at = text.find(charset_placeholder, from)) {
        write_document_text(x, text.substr(from, at - from), conversion);
        switch_conversion(x, ConversionKind::none);
        output_write(x.out, code);
        if (x.gateway.markup.editing)
            read_markup_through(x.gateway.markup, code);
        from = at + charset_placeholder.size();
    }
    write_document_text(x, text.substr(from), conversion);
}

// The bar the walk places where the body begins is the one a BAR directive
// there would write, its placeholders filled in as a directive line's are.
void write_bar_here(Exchange &x)
{
    std::string &bar = x.bar_text;
    if (build_bar(x, bar, std::nullopt))
        write_filled_in(x, bar, current_conversion(x.gateway));
}
