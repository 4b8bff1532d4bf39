// The encoding bar: its options, set by BAR and BARDEF directives, and the
// bar itself, a title line and a link to the page through every gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct BarOptions {
    int         long_labels;   // labels are display names (1) or short names (0)
    int         which_link;    // a "whichcode" link follows
    int         utf8_link;     // a UTF-8 link follows the Mac one
    int         english;       // the title line is English (1) or Czech (0)
    int         always;        // a bar closes the document
    std::string separator;     // between links; one option word, so at most a piece long
    int         title;         // the bar begins with its title line
    int         closing_rule;  // the bar ends with "<HR>"
};

extern thread_local BarOptions bar_options;

int reset_bar_options();
// Applies the option words of one directive: 1 when a bar is to be built,
// 0 when the directive only sets options (the DEF rule).
int parse_bar_options(std::string_view text);
// Applies option words separated by single spaces, as a directive's words
// after "DEF" are: the site's TESSALINE_BAR_OPTIONS.
void apply_option_words(std::string_view words);

// The address the bar's title line links to, written unquoted, unless the
// site names its own (TESSALINE_HOME_PAGE_URL).
extern const std::string_view home_page_url;

// Writes the encoding bar into out. With a directive line, its options are
// read first: 0 (out untouched) when the directive is refused, or when there
// is no script path to build links from.
int build_bar(std::string &out, std::optional<std::string_view> line);
