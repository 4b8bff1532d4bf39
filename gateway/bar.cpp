#include "gateway/bar.h"

#include "gateway/exchange.h"
#include "gateway/link_escape.h"
#include "text/text.h"

constexpr bool usable_unquoted(std::string_view url)
{
    for (char c : url) {
        if (c <= ' ' || c == '>' || c == '"' || c == '\'' || c == '`' || c == '<')
            return false;
    }
    return !url.empty();
}

const std::string_view home_page_url = TESSALINE_HOME_PAGE_URL;
static_assert(usable_unquoted(TESSALINE_HOME_PAGE_URL),
              "the home page address is written unquoted into an HTML attribute");

// The site's own address, if it names one, escaped as the bar's links are:
// it is written unquoted into the attribute.
static void append_title(const Exchange &x, std::string &out, const LinkEscapes &escapes)
{
    std::string_view site_home = x.settings.home_page_url;
    out += "<HR><EM><A HREF=";
    append_escaped(out, site_home.empty() ? home_page_url : site_home, escapes);
    out += x.bar.english
        ? ">Tessaline</A></EM> - <B>select encoding of czech characters:</B> <BR>\n"
        : ">Tessaline</A></EM> - <B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n";
}

static void append_link_target(const GatewayState &gateway, std::string &out, std::string_view base,
                               const LinkEscapes &escapes)
{
    out += "<A HREF=";
    append_escaped(out, base, escapes);
    append_escaped(out, gateway.link_path, path_link_escapes(escapes));
    append_escaped(out, gateway.query_suffix, escapes);
    out += '>';
}

// Reads the options of the line's BAR directive: 1 when a bar is to be built.
static int read_directive_options(BarOptions &options, std::string_view line)
{
    std::size_t open = find_nocase(line, "<!--BAR");
    std::size_t close = line.find("-->");
    if (open == no_position || close == std::string_view::npos || close < open + 7)
        return 0;
    return parse_bar_options(options, line.substr(open + 7, close - (open + 7)));
}

// The escapes for the bar's links. A bar for a line is converted with it:
// escape what the conversion would turn into a space. UTF-8 on either side
// would read the bytes above 0x7F as characters: escape them all.
static LinkEscapes link_escapes_for(const GatewayState &gateway, bool in_line)
{
    bool converted = in_line && gateway.convert_enabled;
    if (gateway.target_encoding == EncodingId::utf8 ||
        (converted && gateway.source_encoding == EncodingId::utf8))
        return high_byte_link_escapes();
    return converted_link_escapes(
        converted ? conversion_for(gateway.source_encoding, gateway.target_encoding) : nullptr);
}

int build_bar(Exchange &x, std::string &out, std::optional<std::string_view> line)
{
    const GatewayState &gateway = x.gateway;
    const BarOptions &options = x.bar;
    if (gateway.script_path.empty())
        return 0;  // no gateway to link to, as when a file is converted outside a server
    if (line && !read_directive_options(x.bar, *line))
        return 0;
    LinkEscapes escapes = link_escapes_for(gateway, line.has_value());
    // UTF-8 is the last encoding, linked only when the options ask for it.
    const std::size_t links = options.utf8_link ? encoding_count : byte_encoding_count;

    out.clear();
    if (options.title)
        append_title(x, out, escapes);
    std::string &base = x.bar_link;
    base.assign(gateway.script_path);
    for (std::size_t i = 0; i < links; ++i) {
        if (i > 0)
            replace_all(base, encoding_labels[i - 1].code_name, encoding_labels[i].code_name);
        else if (gateway.target_encoding != EncodingId::ascii)
            replace_all(base, gateway.script_code, encoding_labels[0].code_name);
        append_link_target(gateway, out, base, escapes);
        out += options.long_labels ? encoding_labels[i].display_name : encoding_labels[i].short_name;
        out += "</A> ";
        if (i + 1 < links)
            out += options.separator;
        out += " \n";
    }
    if (options.which_link) {
        replace_all(base, encoding_labels[links - 1].code_name, "whichcode");
        out += options.separator;
        out += ' ';
        append_link_target(gateway, out, base, escapes);
        out += "whichcode</A>\n";
    }
    if (options.closing_rule)
        out += "<HR>";
    return 1;
}
