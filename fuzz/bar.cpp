// BAR option words and the bar builder. Input: a selector byte (conversion on
// or off, the document's encoding, a bar for a directive line or the closing
// bar, earlier options, the UTF-8 link), then parts separated by 0x1E: SCRIPT_NAME, PATH_INFO, the query, and
// the directive line, which takes the rest.
//
// What must hold:
// - a line without "<!--BAR" before its first "-->", or whose options start
//   with the DEF rule, gives no bar and leaves the output untouched; a
//   refused line leaves the options as they were;
// - a separator set by a directive is a word of its option text (or the
//   default one again): no space;
// - every bar is the title line exactly when the options want it, eight link
//   lines (nine with the UTF-8 one) in the fixed order with their labels and
//   separators, the
//   "whichcode" line exactly when asked for, and the closing rule exactly
//   when asked for;
// - every link ends with the page path and the query, and no link holds a
//   byte that could end an unquoted attribute, nor one that the line's
//   conversion would turn into a space, nor (for a UTF-8 reader, or a line
//   read as UTF-8) any byte above 0x7F.
#include <optional>
#include <string>

#include "encodings/translation.h"
#include "fuzz/fuzz_input.h"
#include "gateway/exchange.h"
#include "text/text.h"

namespace {

bool same_options(const BarOptions &a, const BarOptions &b)
{
    return a.long_labels == b.long_labels && a.which_link == b.which_link && a.utf8_link == b.utf8_link &&
           a.english == b.english &&
           a.always == b.always && a.separator == b.separator && a.title == b.title &&
           a.closing_rule == b.closing_rule;
}

// What a link must not hold: the line's conversion map, or every byte above
// 0x7F when UTF-8 is on either side.
struct LinkRule {
    const TranslationMap *map;
    bool                  no_high_bytes;
};

bool unsafe_in_link(unsigned char b, const LinkRule &rule)
{
    if (b <= ' ' || b == 0x7f || b == '"' || b == '\'' || b == '<' || b == '>' || b == '`')
        return true;
    if (b >= 0x80 && rule.no_high_bytes)
        return true;
    return rule.map && b >= 0x80 && (*rule.map)[b] == ' ';
}

// The page path and query as a link ends with them: each byte a link may not
// hold as %XX, and in the path (which the server decoded) "%", "?", "#" and
// "\\" too, which would name another resource.
std::string escaped_tail(std::string_view path, std::string_view query, const LinkRule &rule)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string tail;
    auto append = [&](std::string_view text, bool in_path) {
        for (char c : text) {
            auto b = static_cast<unsigned char>(c);
            bool resource = in_path && (c == '%' || c == '?' || c == '#' || c == '\\');
            if (unsafe_in_link(b, rule) || resource)
                tail += {'%', hex[b >> 4], hex[b & 15]};
            else
                tail += c;
        }
    };
    append(path, true);
    append(query, false);
    return tail;
}

// Reads "<A HREF=" link ">" at the front of bar: the link must be safe and end
// with the page path and query, escaped.
void take_link(std::string_view &bar, const LinkRule &map, std::string_view tail)
{
    FUZZ_CHECK(bar.starts_with("<A HREF="));
    bar.remove_prefix(8);
    std::size_t end = bar.find('>');
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view link = bar.substr(0, end);
    for (char c : link)
        FUZZ_CHECK(!unsafe_in_link(static_cast<unsigned char>(c), map));
    FUZZ_CHECK(link.ends_with(tail));
    bar.remove_prefix(end + 1);
}

void take(std::string_view &bar, std::string_view expected)
{
    FUZZ_CHECK(bar.starts_with(expected));
    bar.remove_prefix(expected.size());
}

void check_bar(const Exchange &x, std::string_view bar, const LinkRule &map)
{
    const GatewayState &gateway = x.gateway;
    const BarOptions &o = x.bar;
    const std::size_t links = o.utf8_link ? encoding_count : byte_encoding_count;
    std::string tail = escaped_tail(gateway.link_path, gateway.query_suffix, map);
    if (o.title) {
        take(bar, std::string("<HR><EM><A HREF=") + std::string(home_page_url) + ">Tessaline</A></EM> - ");
        take(bar, o.english ? "<B>select encoding of czech characters:</B> <BR>\n"
                            : "<B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n");
    }
    for (std::size_t i = 0; i < links; ++i) {
        take_link(bar, map, tail);
        take(bar, o.long_labels ? encoding_labels[i].display_name : encoding_labels[i].short_name);
        take(bar, "</A> ");
        if (i + 1 < links)
            take(bar, o.separator);
        take(bar, " \n");
    }
    if (o.which_link) {
        take(bar, o.separator);
        take(bar, " ");
        take_link(bar, map, tail);
        take(bar, "whichcode</A>\n");
    }
    if (o.closing_rule)
        take(bar, "<HR>");
    FUZZ_CHECK(bar.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    std::size_t selector = take_choice(data, 256);
    std::vector<std::string_view> parts = split_parts(data, 4);
    std::string script_name(parts[0]), link_path(parts[1]);
    std::string_view line = parts[3];

    static Exchange x;  // kept from input to input, set up afresh
    GatewayState &gateway = x.gateway;
    BarOptions &bar_options = x.bar;
    gateway.script_path = script_name;
    gateway.script_code = script_code_of(script_name);
    gateway.target_encoding = find_encoding(gateway.script_code);
    if (gateway.target_encoding == EncodingId::none)
        return -1;  // no bar is ever built for such a script
    gateway.source_encoding = static_cast<EncodingId>(selector % encoding_count);
    gateway.convert_enabled = (selector >> 3) & 1;
    x.settings = default_settings;
    gateway.link_path = link_path;
    gateway.query_suffix = parts[2].empty() ? std::string() : "?" + std::string(parts[2]);
    reset_bar_options(bar_options);
    // A few option words from an earlier directive, so that options persist.
    if ((selector >> 4) & 1)
        parse_bar_options(bar_options, " SHORT WHICH SEP=|");
    if ((selector >> 6) & 1)
        parse_bar_options(bar_options, " UTF8");

    std::string out = "untouched";
    if ((selector >> 5) & 1) {
        FUZZ_CHECK(build_bar(x, out, std::nullopt) == 1);
        check_bar(x, out, {nullptr, gateway.target_encoding == EncodingId::utf8});
        return 0;
    }

    BarOptions before = bar_options;
    std::string line_copy(line);  // exactly as long as the line, for the sanitizer
    int built = build_bar(x, out, std::string_view(line_copy));
    std::size_t open = find_nocase(line, "<!--BAR");
    std::size_t close = line.find("-->");
    bool refused = open == no_position || close == std::string_view::npos || close < open + 7;
    if (refused) {
        FUZZ_CHECK(built == 0);
        FUZZ_CHECK(out == "untouched");
        FUZZ_CHECK(same_options(before, bar_options));
        return 0;
    }
    std::string_view options = line.substr(open + 7, close - open - 7);
    if (bar_options.separator != before.separator && bar_options.separator != "=") {
        FUZZ_CHECK(bar_options.separator.find(' ') == std::string::npos);
        FUZZ_CHECK(options.find(bar_options.separator) != std::string_view::npos);
    }
    if (find_nocase(options, "DEF") == 0) {
        FUZZ_CHECK(built == 0);
        FUZZ_CHECK(out == "untouched");
        return 0;
    }
    FUZZ_CHECK(built == 1);
    const TranslationMap *map = gateway.convert_enabled
        ? conversion_for(gateway.source_encoding, gateway.target_encoding)
        : nullptr;
    bool no_high_bytes = gateway.target_encoding == EncodingId::utf8 ||
                         (gateway.convert_enabled && gateway.source_encoding == EncodingId::utf8);
    check_bar(x, out, {map, no_high_bytes});
    return 0;
}
