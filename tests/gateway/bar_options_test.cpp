/*
 * Checks the parser of a bar directive's words apart from any page. Each table row starts from
 * reset options, parses one text and compares both the return value and the resulting options,
 * which a helper flattens into one string so that a single comparison covers every field it
 * prints. Two further tests call the parser repeatedly on the same options, because what one text
 * sets has to hold until a later one changes it.
 */
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include "support/case_printing.h"
#include "gateway/bar.h"
#include "gateway/document_feed.h"

namespace {

// The options as one comparable text: labels, which, utf8, english, always, title,
// rule, then the separator.
std::string options(const BarOptions &o)
{
    // The title and the closing rule are printed only when they are off, so the defaults read
    // "long sep==": the first = belongs to "sep=", the second is the default separator.
    return std::string(o.long_labels ? "long" : "short") + (o.which_link ? " which" : "") +
           (o.utf8_link ? " utf8" : "") +
           (o.english ? " english" : "") + (o.always ? " always" : "") + (o.title ? "" : " notitle") +
           (o.closing_rule ? "" : " noback") + " sep=" + o.separator;
}

struct OptionCase {
    std::string_view text;
    int              result;
    std::string      expected;
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << shown(c.text); }

class ParseBarOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ParseBarOptions, AppliesWordsInOrderFromTheDefaults)
{
    BarOptions bar_options;
    reset_bar_options(bar_options);
    EXPECT_EQ(parse_bar_options(bar_options, GetParam().text), GetParam().result) << GetParam().text;
    EXPECT_EQ(options(bar_options), GetParam().expected) << GetParam().text;
}

// The result is 0 just for the texts that begin with DEF, in either case, at their first
// character; a leading space makes it 1. Words apply left to right, so " SHORT SEP=; DEFAULT
// WHICH" drops the first two settings and keeps only WHICH.
INSTANTIATE_TEST_SUITE_P(Words, ParseBarOptions, ::testing::Values(
    OptionCase{"", 1, "long sep=="},
    OptionCase{"DEF", 0, "long sep=="},
    OptionCase{" DEF", 1, "long sep=="},                 // not at the first character: just a word
    OptionCase{"DEFAULT", 0, "long sep=="},              // the DEF rule, then the word AULT
    OptionCase{"def SHORT", 0, "short sep=="},
    OptionCase{" long SHORT", 1, "short sep=="},
    OptionCase{" Which e AlWaYs NoTitle noback", 1, "long which english always notitle noback sep=="},
    OptionCase{" WHICH NOWHICH E CZ ALWAYS NOBAR NOTITLE TITLE NOBACK BACK", 1, "long sep=="},
    OptionCase{" SEP=", 1, "long sep="},
    OptionCase{" sep=;", 1, "long sep=;"},
    OptionCase{" SEP=a=b", 1, "long sep=a=b"},
    OptionCase{" SEP=\xe8\t|", 1, "long sep=\xe8\t|"},     // a tab is part of a word
    OptionCase{" SEP", 1, "long sep=="},
    OptionCase{" XSEP=;", 1, "long sep=="},
    OptionCase{" LONGER SHORTY", 1, "long sep=="},
    OptionCase{" SHORT  WHICH", 1, "short which sep=="},   // an empty word matches nothing
    OptionCase{" SHORT SEP=; DEFAULT WHICH", 1, "long which sep=="},
    OptionCase{" E\tCZ", 1, "long sep=="},
    OptionCase{" utf8 WHICH", 1, "long which utf8 sep=="},
    OptionCase{" UTF8 NOUTF8", 1, "long sep=="},
    OptionCase{" UTF8 SHORT DEFAULT", 1, "long sep=="},
    OptionCase{" UTF-8 UTF", 1, "long sep=="}));

TEST(ParseBarOptions, KeepsWhatEarlierDirectivesSet)
{
    BarOptions bar_options;
    reset_bar_options(bar_options);
    parse_bar_options(bar_options, " ALWAYS SEP=|");
    parse_bar_options(bar_options, " SHORT");
    EXPECT_EQ(options(bar_options), "short always sep=|");
    // NOBAR takes back ALWAYS alone; the short labels and the separator stay.
    parse_bar_options(bar_options, " NOBAR");
    EXPECT_EQ(options(bar_options), "short sep=|");
}

TEST(ParseBarOptions, ReadsThreeHundredWordsAndTheLongestSeparator)
{
    BarOptions bar_options;
    reset_bar_options(bar_options);
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += i % 2 ? " SHORT" : " LONG";
    // The last word, at i = 299, is SHORT, so a parser that stopped early at an even i would leave
    // the long labels.
    EXPECT_EQ(parse_bar_options(bar_options, text), 1);
    EXPECT_EQ(options(bar_options), "short sep==");
    std::string separator(max_piece_bytes - 12, 's');
    parse_bar_options(bar_options, " SEP=" + separator);
    EXPECT_EQ(bar_options.separator, separator);
}

}  // namespace
