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
// - with the source fixed, every byte below 0x80 of the plain conversion
//   (of the document with its declared names, where the declaration reader
//   finds them, naming the reader's encoding) is there with the markup kept,
//   but for what a tag rule rewrites: an accept-charset inserted, a link's
//   address of this server replaced by the gateway's path.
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
    std::mt19937 random(seed);
    std::string whole = convert(encoding, source, kept, document, nullptr);
    FUZZ_CHECK(convert(encoding, source, kept, document, &random) == whole);

    // A byte order mark of a UTF-8 page is dropped for another reader,
    // where the plain conversion writes it as a character.
    if (!kept.declared_source && !document.starts_with("\xEF\xBB\xBF")) {
        // The declared names, where the declaration reader finds them, named
        // as the reader's encoding in the document itself.
        HeadDeclarations found;
        read_declarations(document.substr(0, declaration_head_bytes), true, found);
        std::string renamed(document);
        std::string_view name = declaration_name_of(static_cast<EncodingId>(encoding));
        for (std::size_t i = found.count; i-- > 0;)
            renamed.replace(found.names[i].at, found.names[i].length, name);
        MarkupModes plain{};
        plain.html = true;
        std::string converted = convert(encoding, source, plain, renamed, nullptr);
        FUZZ_CHECK(same_or_shown(rewritable_removed(whole, script), rewritable_removed(converted, script)));
    }
    return 0;
}
