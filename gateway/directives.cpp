#include "gateway/directives.h"

#include <algorithm>

#include "encodings/conversion.h"
#include "gateway/converted_output.h"
#include "gateway/bar.h"
#include "gateway/pieces.h"
#include "gateway/exchange.h"
#include "gateway/markup.h"
#include "request/output.h"
#include "text/text.h"

// The name of the line's "<!--MYCHARSET=name-->"; no data when there is none.
static std::string_view name_in_mycharset(std::string_view line)
{
    constexpr std::string_view opening = "<!--MYCHARSET=";
    std::size_t at = line.find(opening);
    if (at == std::string_view::npos)
        return {};
    std::string_view name = line.substr(at + opening.size());
    std::size_t close = name.find("-->");
    return close == std::string_view::npos ? std::string_view() : name.substr(0, close);
}

int parse_mycharset(GatewayState &gateway, std::string_view line)
{
    std::string_view name = name_in_mycharset(line);
    if (!name.data())
        return 0;
    EncodingId declared = find_encoding(name);
    if (declared != EncodingId::none) {
        gateway.source_encoding = declared;
        return 1;
    }
    gateway.source_encoding = find_encoding("CP1250");
    return 0;
}

// Carries out the first directive the piece holds. Returns the span of a BAR
// directive to be replaced by bar, or an empty span.
static std::string_view apply_directive(Exchange &x, std::string_view line, std::string &bar)
{
    GatewayState &gateway = x.gateway;
    if (line.find("<!--") == std::string_view::npos)
        return {};
    if (find_nocase(line, "<!--NOCODE-->") != no_position) {
        gateway.convert_enabled = false;
    } else if (find_nocase(line, "<!--CODE-->") != no_position) {
        gateway.convert_enabled = true;
    } else if (find_nocase(line, "MYCHARSET") != no_position) {
        parse_mycharset(gateway, line);
        if (gateway.markup.modes.rename_mycharset)  // a converted file names its new encoding
            rename_directive_name(gateway.markup, name_in_mycharset(line));
    } else if (std::size_t open = find_nocase(line, "<!--BAR"); open != no_position) {
        if (build_bar(x, bar, line)) {
            std::size_t close = line.find("-->");  // build_bar found it after the opening
            return line.substr(open, close + 3 - open);
        }
    }
    return {};
}

void write_marked_piece(Exchange &x, std::string_view line)
{
    std::string &bar = x.bar_text;
    std::string_view directive = apply_directive(x, line, bar);
    const Conversion conversion = current_conversion(x.gateway);
    if (directive.empty()) {
        write_filled_in(x, line, conversion);
        return;
    }
    // Every occurrence of the directive's exact text becomes the bar. No
    // placeholder can span a bar's edge: a bar starts with "<" and ends with
    // ">" or a line feed.
    std::size_t from = 0;
    for (std::size_t at = line.find(directive); at != std::string_view::npos;
         at = line.find(directive, from)) {
        write_filled_in(x, line.substr(from, at - from), conversion);
        write_filled_in(x, bar, conversion);
        from = at + directive.size();
    }
    write_filled_in(x, line.substr(from), conversion);
}

void write_unmarked(Exchange &x, std::string_view pieces)
{
    write_document_text(x, pieces, current_conversion(x.gateway));
}

std::size_t write_unmarked_to_marker(Exchange &x, std::string_view text, std::size_t end, std::size_t &marker)
{
    return write_edited_to_marker(x, text, end, current_conversion(x.gateway), marker);
}
