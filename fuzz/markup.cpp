// The page's markup kept true while it is converted: declarations that
// follow the reader's encoding, forms that post in the source's, and links
// that stay in the gateway, for a document fed in buffers of fuzzed sizes.
//
// Input: a selector byte (the gateway's encoding), a byte of flags (bit 0:
// the page's declaration decides its source; bits 1-3: the site's source is
// CP1250, ISO-8859-2, UTF-8, Kamenický or windows-1252), four bytes that seed the buffer
// sizes, then the document.
//
// What must hold:
// - the output is byte for byte the output for the document given whole;
// - a browser reads the same tags, attributes, text and comments as in the
//   page served with its declarations alone following the reader's
//   encoding, by a tokenizer of this target's own, but for the edits: an
//   accept-charset first in a form start tag, and the first link attribute
//   of a link tag beginning with the gateway's path where the other page's
//   begins with nothing or this server's address;
// - and with the source fixed, every byte below 0x80 of the plain
//   conversion (of the document with its declared names, where the
//   declaration reader finds them and they hold no placeholder, naming the
//   reader's encoding; when each stands on a line no longer than a piece)
//   is there with the markup kept, but for what a tag rule rewrites: an
//   accept-charset inserted, a link's address of this server replaced by
//   the gateway's path.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encodings/charset_names.h"
#include "fuzz/fuzz_input.h"
#include "gateway/document_feed.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "gateway/html_tag.h"
#include "gateway/markup.h"
#include "request/output.h"
#include "request/request.h"
#include "text/text.h"

namespace {

constexpr std::size_t buffer_sizes[] = {1, 2, 3, 7, 511, 512, 513, 1023, 1024, 1025, 4096, 0};
constexpr std::size_t max_small_buffers = 2000;
constexpr std::size_t large_buffer = 4096;
constexpr std::string_view sources[] = {"CP1250", "88592", "UTF8", "KEYBCS2", "windows-1252"};
constexpr std::string_view server_name = "h.cz";

// Converts document through the gateway of the given encoding, fed in the
// sizes random draws (all of it in one buffer when random is null).
std::string convert(std::size_t encoding, std::string_view source, const MarkupModes &modes,
                    std::string_view document, std::mt19937 *random)
{
    std::string script = "/gw/to" + std::string(encoding_labels[encoding].code_name) + ".exe";
    static Exchange x;  // large: kept from input to input, set up afresh
    static OutputBuffer buffer;
    for (const RequestEnvText &text : request_env_texts)
        x.request.*text.field = "";
    x.request.script_name = script;
    x.request.path_info = "/doc.html";
    x.request.server_name = server_name;
    x.request.server_port = "8080";
    x.settings = default_settings;
    set_setting(x.settings, *setting_named("TESSALINE_SOURCE_CHARSET"), source);
    std::string output;
    output_to_memory(x.out, buffer.bytes, output);
    FUZZ_CHECK(set_up_gateway(x));
    start_markup(x.gateway.markup, modes);
    start_document(x);
    std::size_t at = 0, buffers = 0;
    do {
        std::size_t n = document.size() - at;
        if (random) {
            std::size_t pick = buffer_sizes[(*random)() % std::size(buffer_sizes)];
            n = pick ? pick : 1 + (*random)() % 70000;
            if (++buffers > max_small_buffers)
                n = std::max(n, large_buffer);
            n = std::min(n, document.size() - at);
        }
        feed_document(x, document.substr(at, n));
        at += n;
    } while (at < document.size());
    finish_document(x);
    output_flush(x.out);
    return output;
}

bool starts_nocase(std::string_view text, std::size_t at, std::string_view word)
{
    return text.size() - at >= word.size() && equal_nocase(text.substr(at, word.size()), word);
}

// The bytes below 0x80 of text with what the tag rules may rewrite taken
// out: the accept-charset texts the rule inserts, the gateway's path, and
// this server's address before a path.
std::string rewritable_removed(std::string_view text, std::string_view script)
{
    std::string ascii;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80)
            ascii += c;
    }
    std::vector<std::string> inserted;
    for (std::string_view name : charset_names) {
        if (!name.empty())
            inserted.push_back(" accept-charset=\"" + std::string(name) + "\"");
    }
    inserted.emplace_back(script);
    std::string out;
    for (std::size_t i = 0; i < ascii.size();) {
        bool removed = false;
        for (const std::string &text_inserted : inserted) {
            if (ascii.compare(i, text_inserted.size(), text_inserted) == 0) {
                i += text_inserted.size();
                removed = true;
                break;
            }
        }
        if (removed)
            continue;
        for (std::string_view scheme : {"http://", "https://"}) {
            if (removed || !starts_nocase(ascii, i, scheme))
                continue;
            std::size_t j = i + scheme.size();
            bool bracket = j < ascii.size() && ascii[j] == '[';
            j += bracket;
            if (!starts_nocase(ascii, j, server_name))
                continue;
            j += server_name.size();
            if (bracket) {
                if (j == ascii.size() || ascii[j] != ']')
                    continue;
                ++j;
            }
            if (j < ascii.size() && ascii[j] == ':') {
                ++j;
                while (j < ascii.size() && ascii[j] >= '0' && ascii[j] <= '9')
                    ++j;
            }
            i = j;
            removed = true;
        }
        if (!removed)
            out += ascii[i++];
    }
    return out;
}

// The length of the line that holds byte at of text, its line feed included.
std::size_t line_length(std::string_view text, std::size_t at)
{
    std::size_t begin = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::size_t end = text.find('\n', at);
    return (end == std::string_view::npos ? text.size() : end + 1) - begin;
}

// Shows where two texts first differ, for the report of a failed check.
bool same_or_shown(const std::string &kept, const std::string &plain)
{
    if (kept == plain)
        return true;
    std::size_t at = 0;
    while (at < kept.size() && at < plain.size() && kept[at] == plain[at])
        ++at;
    std::size_t from = at > 60 ? at - 60 : 0;
    std::fprintf(stderr, "first difference at %zu:\n  kept:  %s\n  plain: %s\n", at,
                 kept.substr(from, 120).c_str(), plain.substr(from, 120).c_str());
    return false;
}


// --- a browser's tokenizer, as far as the edits go ---

struct PageToken {
    enum class Kind { text, comment, start_tag, end_tag } kind;
    std::string text;  // a text's or a comment's bytes; a tag's name, lower case
    std::vector<std::pair<std::string, std::string>> attributes;  // names lower case, values as written
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

constexpr std::string_view raw_text_elements[] = {"script", "style", "textarea", "title", "xmp",
                                                  "iframe", "noembed", "noframes", "noscript", "plaintext"};

class PageTokens {
public:
    explicit PageTokens(std::string_view page) : page_(page) { run(); }
    std::vector<PageToken> take() { return std::move(tokens_); }

private:
    std::string_view page_;
    std::size_t at_ = 0;
    std::vector<PageToken> tokens_;

    void text(std::string_view bytes)
    {
        if (tokens_.empty() || tokens_.back().kind != PageToken::Kind::text)
            tokens_.push_back({PageToken::Kind::text, "", {}});
        tokens_.back().text += bytes;
    }

    void comment(std::size_t from, std::size_t to, std::size_t next)
    {
        tokens_.push_back({PageToken::Kind::comment, std::string(page_.substr(from, to - from)), {}});
        at_ = next;
    }

    bool has(std::size_t at, std::string_view word) const { return page_.substr(at, word.size()) == word; }

    // "</" and the name at at, in any case, followed by what ends a name.
    bool end_tag_at(std::size_t at, std::string_view name) const
    {
        if (!has(at, "</") || page_.size() - at < name.size() + 3)
            return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
            if (lower(page_[at + 2 + k]) != name[k])
                return false;
        }
        char after = page_[at + 2 + name.size()];
        return is_space(after) || after == '/' || after == '>';
    }

    // The ASCII letters from at on, lower case.
    std::string letters_at(std::size_t at) const
    {
        std::string word;
        while (at < page_.size() && is_letter(page_[at]))
            word += lower(page_[at++]);
        return word;
    }

    void run()
    {
        std::string raw;  // the raw text element the tokens are inside, or none
        while (at_ < page_.size()) {
            if (raw == "plaintext") {
                text(page_.substr(at_));
                return;
            }
            if (!raw.empty()) {
                std::size_t end = raw == "script" ? script_end() : std::string_view::npos;
                if (raw != "script") {
                    for (end = at_; end < page_.size() && !end_tag_at(end, raw); ++end) {
                    }
                }
                text(page_.substr(at_, std::min(end, page_.size()) - at_));
                if (end >= page_.size())
                    return;
                at_ = end + 2;
                tag(true);
                raw.clear();
                continue;
            }
            std::size_t open = page_.find('<', at_);
            text(page_.substr(at_, std::min(open, page_.size()) - at_));
            if (open == std::string_view::npos || open + 1 == page_.size()) {
                if (open != std::string_view::npos)
                    text("<");
                return;
            }
            at_ = open + 1;
            char c = page_[at_];
            if (is_letter(c)) {
                if (tag(false))
                    for (std::string_view element : raw_text_elements)
                        if (tokens_.back().text == element)
                            raw = element;
            } else if (c == '!' && has(at_ + 1, "--")) {
                comment_from(at_ + 3);
            } else if (c == '!' || c == '?') {
                bogus_from(c == '?' ? at_ : at_ + 1);
            } else if (c == '/' && at_ + 1 < page_.size() && is_letter(page_[at_ + 1])) {
                ++at_;
                tag(true);
            } else if (c == '/' && at_ + 1 < page_.size()) {
                if (page_[at_ + 1] == '>')
                    at_ += 2;
                else
                    bogus_from(at_ + 1);
            } else {
                text("<");
            }
        }
    }

    // A comment's text begins at from: it ends at the first ">" after "--"
    // or "--!" in it; "<!-->" and "<!--->" end at once.
    void comment_from(std::size_t from)
    {
        if (has(from, ">"))
            return comment(from, from, from + 1);
        if (has(from, "->"))
            return comment(from, from, from + 2);
        for (std::size_t close = page_.find('>', from); close != std::string_view::npos;
             close = page_.find('>', close + 1)) {
            if (close >= from + 2 && page_.substr(close - 2, 2) == "--")
                return comment(from, close - 2, close + 1);
            if (close >= from + 3 && page_.substr(close - 3, 3) == "--!")
                return comment(from, close - 3, close + 1);
        }
        comment(from, page_.size(), page_.size());
    }

    void bogus_from(std::size_t from)
    {
        std::size_t close = page_.find('>', from);
        if (close == std::string_view::npos)
            comment(from, page_.size(), page_.size());
        else
            comment(from, close, close + 1);
    }

    // Reads a tag from its name at at_; false when the page ends inside it.
    bool tag(bool end)
    {
        PageToken token{end ? PageToken::Kind::end_tag : PageToken::Kind::start_tag, "", {}};
        std::size_t &i = at_;
        const std::size_t n = page_.size();
        while (i < n && !is_space(page_[i]) && page_[i] != '/' && page_[i] != '>')
            token.text += lower(page_[i++]);
        for (;;) {
            while (i < n && (is_space(page_[i]) || page_[i] == '/'))
                ++i;
            if (i == n)
                return false;
            if (page_[i] == '>') {
                ++i;
                tokens_.push_back(token);
                return true;
            }
            std::string name(1, lower(page_[i++]));
            while (i < n && !is_space(page_[i]) && page_[i] != '/' && page_[i] != '>' && page_[i] != '=')
                name += lower(page_[i++]);
            std::size_t after = i;
            while (i < n && is_space(page_[i]))
                ++i;
            if (i == n)
                return false;
            if (page_[i] != '=') {
                token.attributes.emplace_back(name, "");
                i = after;
                continue;
            }
            ++i;
            while (i < n && is_space(page_[i]))
                ++i;
            if (i == n)
                return false;
            std::string value;
            if (page_[i] == '"' || page_[i] == '\'') {
                std::size_t close = page_.find(page_[i], i + 1);
                if (close == std::string_view::npos)
                    return false;
                value = page_.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                while (i < n && !is_space(page_[i]) && page_[i] != '>')
                    value += page_[i++];
            }
            token.attributes.emplace_back(name, value);
        }
    }

    // Where the "</script" that ends a script's text from at_ on stands:
    // not inside an escape ("<!--") that a "<script" has doubled.
    std::size_t script_end() const
    {
        enum { data, escaped, escaped_dash, escaped_dash_dash, doubled, doubled_dash, doubled_dash_dash } state = data;
        for (std::size_t i = at_; i < page_.size(); ++i) {
            char c = page_[i];
            bool in_doubled = state == doubled || state == doubled_dash || state == doubled_dash_dash;
            if (c == '<' && !in_doubled && end_tag_at(i, "script"))
                return i;
            switch (state) {
            case data:
                if (has(i, "<!--")) {
                    state = escaped_dash_dash;
                    i += 3;
                }
                break;
            case escaped:
            case escaped_dash:
            case escaped_dash_dash:
                if (c == '<') {
                    std::string word = letters_at(i + 1);
                    std::size_t past = i + 1 + word.size();
                    state = escaped;
                    if (word == "script" && past < page_.size() &&
                        (is_space(page_[past]) || page_[past] == '/' || page_[past] == '>')) {
                        state = doubled;
                        i = past;
                    }
                } else if (c == '-') {
                    state = state == escaped ? escaped_dash : escaped_dash_dash;
                } else {
                    state = c == '>' && state == escaped_dash_dash ? data : escaped;
                }
                break;
            default:
                if (c == '<' && end_tag_at(i, "script")) {
                    state = escaped;
                    i += 8;
                } else if (c == '<') {
                    state = doubled;
                } else if (c == '-') {
                    state = state == doubled ? doubled_dash : doubled_dash_dash;
                } else {
                    state = c == '>' && state == doubled_dash_dash ? data : doubled;
                }
                break;
            }
        }
        return std::string_view::npos;
    }
};

bool starts_with_nocase(std::string_view text, std::string_view word)
{
    return text.size() >= word.size() && equal_nocase(text.substr(0, word.size()), word);
}

// True for the beginning of a link that the gateway's path may replace:
// nothing, or this server's address with a port.
bool is_server_address(std::string_view prefix)
{
    if (prefix.empty())
        return true;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_nocase(prefix, scheme))
            continue;
        std::string_view rest = prefix.substr(scheme.size());
        bool bracket = rest.starts_with('[');
        rest.remove_prefix(bracket);
        if (!starts_with_nocase(rest, server_name))
            continue;
        rest.remove_prefix(server_name.size());
        if (bracket && !rest.starts_with(']'))
            continue;
        rest.remove_prefix(bracket);
        if (rest.empty())
            return true;
        if (rest.front() != ':')
            continue;
        rest.remove_prefix(1);
        return rest.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

std::string_view link_attribute_of(std::string_view tag)
{
    for (auto [name, attribute] : {std::pair{"a", "href"}, {"area", "href"}, {"link", "href"}, {"form", "action"},
                                   {"frame", "src"}, {"iframe", "src"}}) {
        if (tag == name)
            return attribute;
    }
    return {};
}

// True when tag, of the edited page, is plain's but for the edits.
bool same_but_edits(const PageToken &plain, PageToken edited, std::string_view script)
{
    if (plain.kind != edited.kind || plain.text != edited.text)
        return false;
    if (edited.kind != PageToken::Kind::start_tag)
        return plain.attributes == edited.attributes;
    if (edited.text == "form" && edited.attributes.size() == plain.attributes.size() + 1 &&
        edited.attributes[0].first == "accept-charset") {
        // A form of a page read in windows-1252 posts in it too.
        bool named = false;
        for (std::string_view name : charset_names)
            named = named || (!name.empty() && edited.attributes[0].second == name);
        if (!named)
            return false;
        edited.attributes.erase(edited.attributes.begin());
    }
    if (plain.attributes.size() != edited.attributes.size())
        return false;
    std::string_view link = link_attribute_of(edited.text);
    bool seen_link = false;
    for (std::size_t i = 0; i < plain.attributes.size(); ++i) {
        const auto &[name, value] = plain.attributes[i];
        std::string_view edited_value = edited.attributes[i].second;
        if (name != edited.attributes[i].first)
            return false;
        // Only the first link attribute of a link tag changes, and only its beginning.
        bool first_link = !link.empty() && name == link && !seen_link;
        seen_link = seen_link || first_link;
        if (value == edited_value)
            continue;
        if (!first_link || !edited_value.starts_with(script))
            return false;
        std::string_view rest = edited_value.substr(script.size());
        if (!std::string_view(value).ends_with(rest) ||
            !is_server_address(std::string_view(value).substr(0, value.size() - rest.size())))
            return false;
    }
    return true;
}

// Compares the tokens of both pages, and shows the first that differ.
bool same_markup_but_edits(std::string_view plain_page, std::string_view edited_page, std::string_view script)
{
    const std::vector<PageToken> plain = PageTokens(plain_page).take();
    const std::vector<PageToken> edited = PageTokens(edited_page).take();
    for (std::size_t i = 0; i < std::max(plain.size(), edited.size()); ++i) {
        if (i < plain.size() && i < edited.size() && same_but_edits(plain[i], edited[i], script))
            continue;
        auto shown = [](const std::vector<PageToken> &tokens, std::size_t i) {
            if (i >= tokens.size())
                return std::string("(none)");
            std::string out = std::to_string(static_cast<int>(tokens[i].kind)) + " " + tokens[i].text.substr(0, 80);
            for (const auto &[name, value] : tokens[i].attributes)
                out += " [" + name + "=" + value.substr(0, 60) + "]";
            return out;
        };
        std::fprintf(stderr, "token %zu differs:\n  plain:  %s\n  edited: %s\n", i, shown(plain, i).c_str(),
                     shown(edited, i).c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t encoding = take_choice(input, encoding_count);
    std::size_t flags = take_choice(input, 256);
    std::uint32_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = seed << 8 | static_cast<std::uint32_t>(take_choice(input, 256));
    std::string_view document = input;
    std::string_view source = sources[(flags >> 1) % std::size(sources)];
    std::string script = "/gw/to" + std::string(encoding_labels[encoding].code_name) + ".exe";

    MarkupModes kept{};
    kept.html = true;
    kept.declared_source = (flags & 1) != 0;
    kept.follow_target = true;
    kept.form_charset = true;
    kept.keep_links = true;
    kept.bar_on_top = (seed & 0x80000000u) != 0;  // a bit the splits hardly miss
    std::mt19937 random(seed);
    std::string whole = convert(encoding, source, kept, document, nullptr);
    FUZZ_CHECK(convert(encoding, source, kept, document, &random) == whole);

    // The same page with only its declarations following the reader's
    // encoding: a browser reads the same markup in both, but for the edits.
    MarkupModes declarations = kept;
    declarations.form_charset = false;
    declarations.keep_links = false;
    FUZZ_CHECK(same_markup_but_edits(convert(encoding, source, declarations, document, nullptr), whole, script));

    // A byte order mark of a UTF-8 page is dropped for another reader,
    // where the plain conversion writes it as a character.
    if (!kept.declared_source && !kept.bar_on_top && !document.starts_with("\xEF\xBB\xBF")) {
        // The declared names, where the declaration reader finds them, named
        // as the reader's encoding in the document itself.
        HeadDeclarations found;
        read_declarations(document.substr(0, declaration_head_bytes), true, found);
        std::string_view name = declaration_name_of(static_cast<EncodingId>(encoding));
        std::string renamed;
        std::vector<std::pair<std::size_t, std::size_t>> moved;  // each renamed name: where it was, and is
        std::size_t copied = 0;
        for (std::size_t i = 0; i < found.count; ++i) {
            std::string_view declared = document.substr(found.names[i].at, found.names[i].length);
            if (declared.find("__CHARSET__") != std::string_view::npos)
                continue;  // that one the author fills in
            renamed += document.substr(copied, found.names[i].at - copied);
            moved.emplace_back(found.names[i].at, renamed.size());
            renamed += name;
            copied = found.names[i].at + found.names[i].length;
        }
        renamed += document.substr(copied);
        // A renamed name moves the edges of the pieces after it on its line,
        // and what a piece edge cuts (a placeholder, a directive) with them:
        // the model holds for names on lines no longer than a piece.
        bool pieces_kept = true;
        for (auto [was, is] : moved)
            pieces_kept = pieces_kept && line_length(document, was) <= max_piece_bytes &&
                          line_length(renamed, is) <= max_piece_bytes;
        MarkupModes plain{};
        plain.html = true;
        std::string converted = convert(encoding, source, plain, renamed, nullptr);
        if (pieces_kept)
            FUZZ_CHECK(same_or_shown(rewritable_removed(whole, script), rewritable_removed(converted, script)));
    }
    return 0;
}
