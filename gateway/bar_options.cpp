/*
 * Turns the option words of a bar directive or a site setting into fields of a BarOptions record.
 * Text is split at spaces and each word is applied in turn to the same record, so a later word
 * overrides an earlier one and options not named keep their values. One table drives applying,
 * recognising and listing the flag words.
 */
#include "gateway/bar.h"

#include <array>

#include "text/text.h"

// The member pointer lets one loop set whichever flag a word names; a new flag word needs only a
// new row.
struct FlagWord {
    std::string_view word;
    bool BarOptions::*flag;
    bool value;
};

// The option words that set one flag; SEP= and DEFAULT are handled apart.
inline constexpr std::array<FlagWord, 14> flag_words{{
    {"LONG", &BarOptions::long_labels, true},
    {"SHORT", &BarOptions::long_labels, false},
    {"WHICH", &BarOptions::which_link, true},
    {"NOWHICH", &BarOptions::which_link, false},
    {"UTF8", &BarOptions::utf8_link, true},
    {"NOUTF8", &BarOptions::utf8_link, false},
    {"E", &BarOptions::english, true},
    {"CZ", &BarOptions::english, false},
    {"NOBAR", &BarOptions::always, false},
    {"ALWAYS", &BarOptions::always, true},
    {"NOTITLE", &BarOptions::title, false},
    {"TITLE", &BarOptions::title, true},
    {"NOBACK", &BarOptions::closing_rule, false},
    {"BACK", &BarOptions::closing_rule, true},
}};

void reset_bar_options(BarOptions &options)
{
    options.long_labels = true;
    options.which_link = false;
    options.utf8_link = false;
    options.english = false;
    options.always = false;
    options.separator.assign(1, '=');
    options.title = true;
    options.closing_rule = true;
}

// Must accept the same words as apply_option_word, which passes over an unknown word silently.
bool is_option_word(std::string_view word)
{
    for (const FlagWord &row : flag_words) {
        if (equal_nocase(word, row.word))
            return true;
    }
    return find_nocase(word, "SEP=") == 0 || equal_nocase(word, "DEFAULT");
}

std::string bar_option_words()
{
    std::string words;
    // Each row leaves a trailing ", ", which the closing text relies on.
    for (const FlagWord &row : flag_words)
        words.append(row.word).append(", ");
    return words + "DEFAULT or SEP=text";
}

static void apply_option_word(BarOptions &options, std::string_view word)
{
    for (const FlagWord &row : flag_words) {
        if (equal_nocase(word, row.word)) {
            options.*row.flag = row.value;
            return;
        }
    }
    if (find_nocase(word, "SEP=") == 0) {
        cut_at_char(word, 0, '=');
        options.separator.assign(word);
    } else if (equal_nocase(word, "DEFAULT")) {
        // Discards what earlier words set: "E DEFAULT SHORT" ends with a Czech title and short
        // labels.
        reset_bar_options(options);
    }
}

int parse_bar_options(BarOptions &options, std::string_view text)
{
    int result = 1;
    // Only a match at position 0 counts: "DEF SHORT" returns 0, while " DEFAULT", with its leading
    // space, returns 1.
    if (find_nocase(text, "DEF") == 0) {  // options only, no bar
        result = 0;
        text.remove_prefix(3);
    }
    apply_option_words(options, text);
    return result;
}

void apply_option_words(BarOptions &options, std::string_view words)
{
    std::string_view word;
    while (take_token(words, word, ' '))
        apply_option_word(options, word);
}
