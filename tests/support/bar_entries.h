// The bar's entries as a reader sees them, written out once for every test
// that builds an expected bar: the eight gateways of one byte a character in
// the bar's order, each with its code name and its long and short labels.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct BarEntry {
    std::string_view code;         // in the gateway's name: to<code>.exe
    std::string_view label;        // the long bar's
    std::string_view short_label;  // the short bar's
};

inline constexpr std::array<BarEntry, 8> bar_entries{{
    {"ASCII", "ASCII", "asc"},
    {"88591", "ISO-8859-1", "il1"},
    {"88592", "ISO-8859-2", "il2"},
    {"CP1250", "MS Win", "win"},
    {"KEYBCS2", "Kam", "kam"},
    {"CP852", "PC Latin2", "pc2"},
    {"KOI8CS", "KOI8-CS", "koi"},
    {"MAC", "Mac", "mac"},
}};

// The bar's links as the gateway writes them: each entry's
// <A HREF=script_dir/to<code>.exe<link>>label</A>, a space, the separator
// but after the last, a space and a line feed.
inline std::string bar_links(std::string_view script_dir, std::string_view link, bool short_labels,
                             std::string_view separator)
{
    std::string links;
    for (std::size_t i = 0; i < bar_entries.size(); ++i) {
        const BarEntry &entry = bar_entries[i];
        links.append("<A HREF=").append(script_dir).append("/to").append(entry.code).append(".exe").append(link);
        links.append(">").append(short_labels ? entry.short_label : entry.label).append("</A> ");
        links.append(i + 1 < bar_entries.size() ? separator : std::string_view()).append(" \n");
    }
    return links;
}
