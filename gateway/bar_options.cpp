#include "gateway/bar.h"

#include <array>

#include "text/text.h"

thread_local BarOptions bar_options{1, 0, 0, 0, 0, "=", 1, 1};

struct FlagWord {
    std::string_view word;
    int BarOptions::*flag;
    int value;
};

// The option words that set one flag; SEP= and DEFAULT are handled apart.
inline constexpr std::array<FlagWord, 14> flag_words{{
    {"LONG", &BarOptions::long_labels, 1},
    {"SHORT", &BarOptions::long_labels, 0},
    {"WHICH", &BarOptions::which_link, 1},
    {"NOWHICH", &BarOptions::which_link, 0},
    {"UTF8", &BarOptions::utf8_link, 1},
    {"NOUTF8", &BarOptions::utf8_link, 0},
    {"E", &BarOptions::english, 1},
    {"CZ", &BarOptions::english, 0},
    {"NOBAR", &BarOptions::always, 0},
    {"ALWAYS", &BarOptions::always, 1},
    {"NOTITLE", &BarOptions::title, 0},
    {"TITLE", &BarOptions::title, 1},
    {"NOBACK", &BarOptions::closing_rule, 0},
    {"BACK", &BarOptions::closing_rule, 1},
}};

int reset_bar_options()
{
    bar_options.long_labels = 1;
    bar_options.which_link = 0;
    bar_options.utf8_link = 0;
    bar_options.english = 0;
    bar_options.always = 0;
    bar_options.separator.assign(1, '=');
    bar_options.title = 1;
    bar_options.closing_rule = 1;
    return 1;
}

static void apply_option_word(std::string_view word)
{
    for (const FlagWord &row : flag_words) {
        if (equal_nocase(word, row.word)) {
            bar_options.*row.flag = row.value;
            return;
        }
    }
    if (find_nocase(word, "SEP=") == 0) {
        cut_at_char(word, 0, '=');
        bar_options.separator.assign(word);
    } else if (equal_nocase(word, "DEFAULT")) {
        reset_bar_options();
    }
}

int parse_bar_options(std::string_view text)
{
    int result = 1;
    if (find_nocase(text, "DEF") == 0) {  // options only, no bar
        result = 0;
        text.remove_prefix(3);
    }
    apply_option_words(text);
    return result;
}

void apply_option_words(std::string_view words)
{
    std::string_view word;
    while (take_token(words, word, ' '))
        apply_option_word(word);
}
