/*
 * Fixes the behaviour of the byte-text helpers: which bytes fold, where a search lands, what a
 * replacement leaves alone and how views are cut. Search and replacement run from tables of cases
 * that print their texts quoted on failure. The remaining tests check both the returned number and
 * the state in which the arguments are left, since a refusal must not change them.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include "support/case_printing.h"

namespace {

TEST(EqualNocase, FoldsOnlyAsciiLettersAndNeedsEqualLengths)
{
    EXPECT_EQ(equal_nocase("GET", "get"), 1);
    EXPECT_EQ(equal_nocase("Get", "gEt"), 1);
    EXPECT_EQ(equal_nocase("GET", "GETS"), 0);
    EXPECT_EQ(equal_nocase("GETS", "GET"), 0);
    EXPECT_EQ(equal_nocase("", ""), 1);
    // These bytes differ by 0x20 alone, as a letter's two cases do, so a comparison that ignored
    // that bit everywhere would take them as equal.
    EXPECT_EQ(equal_nocase("\xc1", "\xe1"), 0);  // accented letters never fold
    // 0x40 and 0x60 lie just before A and a, and 0x5b and 0x7b on the next lines just after Z and
    // z; they catch a letter range one too wide.
    EXPECT_EQ(equal_nocase("@", "`"), 0);        // neighbours of the letters do not fold
    EXPECT_EQ(equal_nocase("[", "{"), 0);
}

struct FindCase {
    std::string_view text;
    std::string_view pattern;
    std::size_t      expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// case type.
void PrintTo(const FindCase &c, std::ostream *os) { *os << shown(c.pattern) << " in " << shown(c.text); }

class FindNocase : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindNocase, GivesFirstPositionFoldingOnlyAsciiLetters)
{
    const FindCase &c = GetParam();
    EXPECT_EQ(find_nocase(c.text, c.pattern), c.expected);
}

// In "aaab" the start at 0 matches two letters and fails on the third, then the start at 1 matches
// all three. The last text states its length, 8 for the a, the zero byte and six letters, because
// a view of the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(Cases, FindNocase, ::testing::Values(
    FindCase{"x <!--bar SEP=|-->", "<!--BAR", 2},
    FindCase{"abc", "", no_position},                 // an empty pattern matches nowhere
    FindCase{"", "a", no_position},
    FindCase{"ab", "abc", no_position},               // text ends before the pattern
    FindCase{"\x8a", "\x9a", no_position},            // CP1250 Š and š do not fold
    FindCase{"aaab", "AAB", 1},                       // a failed start is retried one further
    FindCase{"x[y", "{", no_position},                // only letters fold: [ is not {
    FindCase{std::string_view("a\0NOCODE", 8), "nocode", 2}));  // a zero byte is an ordinary byte

struct ReplaceCase {
    // An owned string, unlike the views beside it, because replace_all edits the text in place.
    std::string      text;
    std::string_view find;
    std::string_view replacement;
    std::string      expected;
};

void PrintTo(const ReplaceCase &c, std::ostream *os)
{
    *os << shown(c.find) << " by " << shown(c.replacement) << " in " << shown(c.text);
}

class ReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAll, ReplacesEachOriginalOccurrenceOnce)
{
    // Copied, since GetParam gives a const reference and the call changes c.text.
    ReplaceCase c = GetParam();
    EXPECT_EQ(replace_all(c.text, c.find, c.replacement), 1);
    EXPECT_EQ(c.text, c.expected);
}

// In "abb" the match at 0 becomes "a" and the search goes on at position 2, so the "ab" formed
// with the last b stays. In "aaaa" the matches are at 0 and 2. A text without a match still counts
// as success, 1.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceAll, ::testing::Values(
    ReplaceCase{"x __CHARSET__ y __CHARSET__", "__CHARSET__", "88592", "x 88592 y 88592"},
    ReplaceCase{"aXb", "X", "XX", "aXXb"},            // inserted text is not searched again
    ReplaceCase{"abb", "ab", "a", "ab"},              // nor what it forms with what follows
    ReplaceCase{"__charset__", "__CHARSET__", "88592", "__charset__"},  // exact comparison
    ReplaceCase{"aaaa", "aa", "b", "bb"},             // occurrences do not overlap
    ReplaceCase{"", "x", "y", ""}));

TEST(ReplaceAll, RefusesAnEmptySearchText)
{
    std::string text = "abc";
    EXPECT_EQ(replace_all(text, "", "x"), -1);
    EXPECT_EQ(text, "abc");
}

// Each 12-byte piece shrinks to 4, so 240000 bytes become 80000 and each later piece moves further
// from where it began.
TEST(ReplaceAll, ReplacesEveryOccurrenceInATextFarLongerThanAPiece)
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "__CHARSET__.";
    replace_all(text, "__CHARSET__", "MAC");
    std::string expected;
    for (int i = 0; i < 20000; ++i)
        expected += "MAC.";
    EXPECT_EQ(text, expected);
}

TEST(TakeToken, TakesWordsOffTheFrontOneSeparatorAtATime)
{
    std::string_view text = "LONG SEP=;";
    std::string_view token;
    ASSERT_EQ(take_token(text, token, ' '), 1);
    EXPECT_EQ(token, "LONG");
    EXPECT_EQ(text, "SEP=;");
    // With no separator left, the whole rest becomes the token and the text becomes empty.
    ASSERT_EQ(take_token(text, token, ' '), 1);
    EXPECT_EQ(token, "SEP=;");
    EXPECT_EQ(text, "");
    // A marker value shows that the refused call on an empty text leaves the token alone.
    token = "untouched";
    EXPECT_EQ(take_token(text, token, ' '), 0);
    EXPECT_EQ(token, "untouched");
}

TEST(TakeToken, GivesAnEmptyTokenForEachExtraSeparator)
{
    std::string_view text = "  a";
    std::string_view token;
    // Further calls would give another empty token and then "a": separators are not merged.
    ASSERT_EQ(take_token(text, token, ' '), 1);
    EXPECT_EQ(token, "");
    EXPECT_EQ(text, " a");  // only the first space is removed
}

TEST(CutAtChar, KeepsEitherSideOfTheFirstOccurrence)
{
    // The first = is at position 3. The one at 5 is no cut point and stays in the part after it.
    std::string_view after = "SEP=a=b";
    EXPECT_EQ(cut_at_char(after, 0, '='), 1);
    EXPECT_EQ(after, "a=b");
    std::string_view before = "SEP=a=b";
    EXPECT_EQ(cut_at_char(before, 1, '='), 1);
    EXPECT_EQ(before, "SEP");
    std::string_view none = "SEP";
    EXPECT_EQ(cut_at_char(none, 0, '='), 0);
    EXPECT_EQ(none, "SEP");
}

}  // namespace
