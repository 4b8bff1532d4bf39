// The encoding bar: its options, set by BAR and BARDEF directives, and the
// bar itself, a title line and a link to the page through every gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Exchange;

struct BarOptions {
    bool        long_labels;   // labels are display names (true) or short names
    bool        which_link;    // a "whichcode" link follows
    bool        utf8_link;     // a UTF-8 link follows the Mac one
    bool        english;       // the title line is English, not Czech
    bool        always;        // a bar closes the document
    std::string separator;     // between links; one option word, so at most a piece long
    bool        title;         // the bar begins with its title line
    bool        closing_rule;  // the bar ends with "<HR>"
};

// The defaults: long labels, no whichcode or UTF-8 link, Czech, no closing
// bar, "=" between links, a title line and a closing rule.
void reset_bar_options(BarOptions &options);
// Applies the option words of one directive: 1 when a bar is to be built,
// 0 when the directive only sets options (the DEF rule).
int parse_bar_options(BarOptions &options, std::string_view text);
// Applies option words separated by single spaces, as a directive's words
// after "DEF" are: the site's TESSALINE_BAR_OPTIONS.
void apply_option_words(BarOptions &options, std::string_view words);
// Whether a directive's option word is one the bar knows (SEP= with any separator).
bool is_option_word(std::string_view word);
// The option words, listed for a message.
std::string bar_option_words();

// The address the bar's title line links to, written unquoted, unless the
// site names its own (TESSALINE_HOME_PAGE_URL).
extern const std::string_view home_page_url;

// Writes the encoding bar for the exchange's request into out. With a
// directive line, its options are read first: 0 (out untouched) when the
// directive is refused, or when there is no script path to build links from.
int build_bar(Exchange &x, std::string &out, std::optional<std::string_view> line);
