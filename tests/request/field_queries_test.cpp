/*
 * Checks the queries that look up decoded form fields by name and turn their values into text,
 * lists, numbers or choice indexes. A test loads a query string into the fixture's fields, runs a
 * query on them, and compares both the returned status and what the query wrote to its output
 * argument. Outputs mostly start with a value the test does not expect, so a query that leaves its
 * output untouched is noticed. Tables of cases drive the copying, number and choice tests, while
 * searching, sizes, lists and memory failure have tests of their own.
 */
#include "request/field_queries.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/form_data.h"
#include "request/request.h"
#include "support/allocation_failure.h"

namespace {

using FS = FieldStatus;

// Holds the form fields decoded from one query string.
class FieldQueries : public ::testing::Test {
protected:
    void TearDown() override { release_form_fields(fields); }

    // Returns void because ASSERT_EQ needs that; a failed parse therefore leaves only load, and
    // the calling test goes on.
    void load(std::string_view data)
    {
        // Frees what an earlier load left, so that a repeated load does not leak. On the first
        // call the fields are still value-initialised.
        release_form_fields(fields);
        ASSERT_EQ(parse_form_data(fields, data.data(), data.size()), 0);
    }

    FormFields fields{};
};

// ---- search and blanks ----

TEST_F(FieldQueries, SearchWalksEntriesOfOneNameInArrivalOrder)
{
    // A and ab are near misses: one differs in case, the other only begins with the name. Neither
    // may turn up among the values of a.
    load("a=1&A=2&b=3&a=4&ab=5&a=6");
    std::vector<std::string> values;
    FieldSearch search;
    for (FormField *field = find_first_field(search, fields, "a"); field; field = find_next_field(search))
        values.emplace_back(field->value);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "4", "6"}));
    EXPECT_EQ(find_next_field(search), nullptr);  // stays at the end
    // The search object that ran to its end is used again here, so starting a search must reset
    // it.
    EXPECT_EQ(find_first_field(search, fields, "c"), nullptr);
}

TEST(FirstNonblank, SkipsOnlySpaceTabCrAndLf)
{
    // The result is the character itself, with a zero standing for text that is empty or all
    // blanks.
    EXPECT_EQ(first_nonblank(" \t\r\nx"), 'x');
    EXPECT_EQ(first_nonblank(" \t "), '\0');
    EXPECT_EQ(first_nonblank(""), '\0');
    EXPECT_EQ(first_nonblank("\vx"), '\v');
    EXPECT_EQ(first_nonblank("\fx"), '\f');
}

// ---- the copy rule ----

struct CopyCase {
    std::string_view data;       // the form data; the field is named v
    std::size_t      size;       // buffer size handed over
    bool             one_line;   // field_text_single_line instead of field_text
    std::string_view expected;   // text in the buffer
    FieldStatus      status;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the type it prints.
void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << shown(c.data) << " into " << c.size << " bytes" << (c.one_line ? ", one line" : "");
}

// Takes the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside the one FieldQueries already has.
class CopyRule : public FieldQueries, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyRule, CopiesNormalisesLineEndsAndReportsTheLimit)
{
    const CopyCase &c = GetParam();
    load(c.data);
    // Must stay larger than the biggest size in the table, which is 10, so that marked bytes
    // remain behind the part the query may use.
    std::array<char, 32> buffer;
    buffer.fill('#');
    FieldStatus status = c.one_line ? field_text_single_line(fields, "v", buffer.data(), c.size)
                                    : field_text(fields, "v", buffer.data(), c.size);
    EXPECT_EQ(status, c.status) << c.data << " size " << c.size;
    // The view ends at the first zero byte, so the query has to terminate the buffer in each case,
    // a missing field included.
    EXPECT_EQ(std::string_view(buffer.data()), c.expected) << c.data << " size " << c.size;
    for (std::size_t i = c.size; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], '#') << "written beyond the buffer at " << i;
}

// The size counts the closing zero. "abc" in 4 bytes fits whole but is reported cut, whereas "ab"
// with a final line end also fills 4 bytes and is ok. Three line ends after "a" in 3 bytes leave
// room for one, hence cut. A CR LF pair becomes one line end and a lone CR or LF one each, so CR
// CR LF gives two. With size 1 even an empty value is cut, not empty: the limit takes precedence.
// In one-line mode a value of nothing but line ends counts as empty.
INSTANTIATE_TEST_SUITE_P(Cases, CopyRule, ::testing::Values(
    CopyCase{"v=ab%0D%0Acd", 10, false, "ab\ncd", FS::field_ok},
    CopyCase{"v=ab%0D%0Acd", 10, true, "abcd", FS::field_ok},
    CopyCase{"v=abc", 5, false, "abc", FS::field_ok},
    CopyCase{"v=abc", 4, false, "abc", FS::field_cut},     // whole, yet the limit was reached
    CopyCase{"v=abc", 3, false, "ab", FS::field_cut},
    CopyCase{"v=ab%0A", 4, false, "ab\n", FS::field_ok},   // the final run may fill the buffer
    CopyCase{"v=ab%0D%0Ac", 4, false, "ab\n", FS::field_cut},
    CopyCase{"v=ab%0A", 3, true, "ab", FS::field_cut},
    CopyCase{"v=a%0A%0A%0A", 3, false, "a\n", FS::field_cut},
    CopyCase{"v=a%0A%0A", 4, false, "a\n\n", FS::field_ok},
    CopyCase{"v=abc", 1, false, "", FS::field_cut},
    CopyCase{"v=", 1, false, "", FS::field_cut},
    CopyCase{"v=", 5, false, "", FS::field_empty},
    CopyCase{"v=%0D%0A%0A", 10, true, "", FS::field_empty},
    CopyCase{"v=x%0D%0A%0D%0Ay", 10, false, "x\n\ny", FS::field_ok},
    CopyCase{"v=x%0A%0A%0Ay", 10, false, "x\n\n\ny", FS::field_ok},
    CopyCase{"v=x%0D%0D%0Ay", 10, false, "x\n\ny", FS::field_ok},
    CopyCase{"v=x%0Dy%0A", 10, false, "x\ny\n", FS::field_ok},
    CopyCase{"v=%0D%0A", 10, false, "\n", FS::field_ok},
    CopyCase{"v=\xe1%00b", 10, false, "\xe1", FS::field_ok},  // a decoded zero ends the value
    CopyCase{"v=one&v=two", 10, false, "one", FS::field_ok},
    CopyCase{"V=abc", 10, false, "", FS::field_missing},
    CopyCase{"V=abc", 10, true, "", FS::field_missing}));

TEST_F(FieldQueries, TextSizeHoldsTheWholeCopy)
{
    load("v=abc&w=ab%0D%0A");
    std::size_t size = 0;
    EXPECT_EQ(field_text_size(fields, "v", size), FS::field_ok);
    // Three characters and the closing zero.
    EXPECT_EQ(size, 4u);
    char buffer[8];
    EXPECT_EQ(field_text(fields, "v", buffer, size), FS::field_cut);  // all of it, still reported cut
    EXPECT_STREQ(buffer, "abc");

    EXPECT_EQ(field_text_size(fields, "w", size), FS::field_ok);
    // One byte more than "ab\n" and its zero need: the size fits the four decoded bytes before CR
    // LF shrinks to one. The copy then stays below the limit and is ok, unlike the one above.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(field_text(fields, "w", buffer, size), FS::field_ok);
    EXPECT_STREQ(buffer, "ab\n");

    EXPECT_EQ(field_text_size(fields, "none", size), FS::field_missing);
    // Room for the closing zero alone, so a buffer of this size can still take the empty text of a
    // missing field.
    EXPECT_EQ(size, 1u);
}

// ---- text lists ----

std::vector<std::string> list_texts(char **list)
{
    // Relies on the null pointer that ends the list; there is no separate count.
    std::vector<std::string> texts;
    for (char **slot = list; *slot; ++slot)
        texts.emplace_back(*slot);
    return texts;
}

TEST_F(FieldQueries, AllTextsListsEveryValueOfTheName)
{
    load("a=x&b=q&a=y%0D%0Az&a=whole");
    char **list = nullptr;
    ASSERT_EQ(field_all_texts(fields, "a", list), FS::field_ok);
    EXPECT_EQ(list_texts(list), (std::vector<std::string>{"x", "y\nz", "whole"}));
    release_field_texts(list);

    list = nullptr;
    // A missing name still yields a list, holding just the ending null, and it is released like a
    // filled one.
    ASSERT_EQ(field_all_texts(fields, "c", list), FS::field_missing);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    release_field_texts(list);
}

// Fails a later allocation on each round until the call gets through, so that every point of
// failure is visited once.
TEST_F(FieldQueries, AllTextsLeavesNothingBehindWhenMemoryRunsOut)
{
    load("a=x&a=y&a=z");
    // A non-null starting value shows that the null found after a failure was written by the call
    // and not merely left there.
    char *stale[1] = {nullptr};  // what list held before the call
    std::size_t failures = 0;
    for (;; ++failures) {
        // Bounds the loop in case the call never succeeds.
        ASSERT_LT(failures, 10u);
        char **list = stale;
        FieldStatus status;
        {
            // The inner scope confines the guard to the one call, as the checks below allocate
            // memory themselves.
            FailingAllocation guard(failures);
            status = field_all_texts(fields, "a", list);
        }
        if (status == FS::field_ok) {
            EXPECT_EQ(list_texts(list), (std::vector<std::string>{"x", "y", "z"}));
            release_field_texts(list);
            break;
        }
        EXPECT_EQ(status, FS::field_no_memory) << "failing allocation " << failures;
        EXPECT_EQ(list, nullptr) << "failing allocation " << failures;
    }
    // Rounds 0 to 3 fail and round 4 succeeds, so the count equals the allocations a full run
    // makes. It changes if the query allocates differently.
    EXPECT_EQ(failures, 4u);  // the list and each of the three texts
}

// ---- numbers ----

struct IntegerCase {
    std::string_view data;  // the field is named n
    std::int32_t     expected;
    FieldStatus      status;
};

void PrintTo(const IntegerCase &c, std::ostream *os) { *os << shown(c.data); }

class IntegerReading : public FieldQueries, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerReading, ReadsADecimalOrDeliversTheDefault)
{
    load(GetParam().data);
    // Differs from the default 7 and from the expected values, so a number left unwritten fails
    // the check.
    std::int32_t number = -1;
    EXPECT_EQ(field_integer(fields, "n", number, 7), GetParam().status) << GetParam().data;
    EXPECT_EQ(number, GetParam().expected) << GetParam().data;
}

// The first character after the blanks decides: a digit or a sign makes it a number, even a sign
// alone, which reads as 0. What follows the digits is ignored. 2147483648 is one above the largest
// 32-bit value and comes out as INT32_MIN with status ok, not as the default.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerReading, ::testing::Values(
    IntegerCase{"n=%2B42", 42, FS::field_ok},
    IntegerCase{"n=%2042", 42, FS::field_ok},
    IntegerCase{"n=%0D%0A%09-3", -3, FS::field_ok},
    IntegerCase{"n=12abc", 12, FS::field_ok},
    IntegerCase{"n=-", 0, FS::field_ok},
    IntegerCase{"n=2147483648", INT32_MIN, FS::field_ok},
    IntegerCase{"n=abc", 7, FS::field_not_number},
    IntegerCase{"n=%2B", 0, FS::field_ok},
    IntegerCase{"n=%20", 7, FS::field_not_number},
    IntegerCase{"n=.5", 7, FS::field_not_number},
    IntegerCase{"n=%0B5", 7, FS::field_not_number},   // a vertical tab is no blank here
    IntegerCase{"n=%B9", 7, FS::field_not_number},    // bytes above 0x7F are never digits
    IntegerCase{"n=", 7, FS::field_empty},
    IntegerCase{"m=5", 7, FS::field_missing}));

struct DoubleCase {
    std::string_view data;
    double           expected;
    FieldStatus      status;
};

void PrintTo(const DoubleCase &c, std::ostream *os) { *os << shown(c.data); }

class DoubleReading : public FieldQueries, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(DoubleReading, ReadsADecimalOrDeliversTheDefault)
{
    load(GetParam().data);
    double number = -1;
    EXPECT_EQ(field_double(fields, "n", number, 7.5), GetParam().status) << GetParam().data;
    // Exact comparison works because the expected values, such as 0.5 and -125, have exact binary
    // forms.
    EXPECT_EQ(number, GetParam().expected) << GetParam().data;
}

// Unlike the integer query, a leading point starts a number here. The exponent is read too:
// -1.25e2x gives -125, and the x is dropped.
INSTANTIATE_TEST_SUITE_P(Cases, DoubleReading, ::testing::Values(
    DoubleCase{"n=.5", 0.5, FS::field_ok},
    DoubleCase{"n=%20-1.25e2x", -125.0, FS::field_ok},
    DoubleCase{"n=%2B3", 3.0, FS::field_ok},
    DoubleCase{"n=abc", 7.5, FS::field_not_number},
    DoubleCase{"n=%20%20", 7.5, FS::field_not_number},
    DoubleCase{"n=", 7.5, FS::field_empty},
    DoubleCase{"m=1", 7.5, FS::field_missing}));

struct BoundedCase {
    std::string_view data;
    std::int32_t     expected;
    FieldStatus      status;
};

void PrintTo(const BoundedCase &c, std::ostream *os) { *os << shown(c.data); }

class BoundedInteger : public FieldQueries, public ::testing::WithParamInterface<BoundedCase> {};

TEST_P(BoundedInteger, ClampsOnlyANumberThatWasRead)
{
    load(GetParam().data);
    std::int32_t number = -1;
    // The last three arguments are the lower bound, the upper bound and the default. The default
    // 99 lies outside 1 to 10 on purpose, to show that it is not clamped.
    EXPECT_EQ(field_integer_bounded(fields, "n", number, 1, 10, 99), GetParam().status) << GetParam().data;
    EXPECT_EQ(number, GetParam().expected) << GetParam().data;
}

// Both bounds are inclusive: 1 and 10 pass as ok, while 0 and 11 are moved to the nearer bound and
// reported as clamped.
INSTANTIATE_TEST_SUITE_P(Cases, BoundedInteger, ::testing::Values(
    BoundedCase{"n=0", 1, FS::field_clamped},
    BoundedCase{"n=-2147483648", 1, FS::field_clamped},
    BoundedCase{"n=11", 10, FS::field_clamped},
    BoundedCase{"n=1", 1, FS::field_ok},
    BoundedCase{"n=10", 10, FS::field_ok},
    BoundedCase{"n=abc", 99, FS::field_not_number},   // the default stands, unbounded
    BoundedCase{"n=", 99, FS::field_empty},
    BoundedCase{"m=5", 99, FS::field_missing}));

TEST_F(FieldQueries, BoundedDoubleClampsToTheNearerBound)
{
    load("lo=0.5&hi=2.5&in=1.5&edge=2&bad=x");
    // Shared by all the calls below; each expected number differs from the one before, so a stale
    // result cannot pass.
    double number = 0;
    EXPECT_EQ(field_double_bounded(fields, "lo", number, 1.0, 2.0, 9.0), FS::field_clamped);
    EXPECT_EQ(number, 1.0);
    EXPECT_EQ(field_double_bounded(fields, "hi", number, 1.0, 2.0, 9.0), FS::field_clamped);
    EXPECT_EQ(number, 2.0);
    EXPECT_EQ(field_double_bounded(fields, "in", number, 1.0, 2.0, 9.0), FS::field_ok);
    EXPECT_EQ(number, 1.5);
    EXPECT_EQ(field_double_bounded(fields, "edge", number, 1.0, 2.0, 9.0), FS::field_ok);
    EXPECT_EQ(number, 2.0);
    EXPECT_EQ(field_double_bounded(fields, "bad", number, 1.0, 2.0, 9.0), FS::field_not_number);
    EXPECT_EQ(number, 9.0);
}

TEST_F(FieldQueries, BoundedDoubleNeverDeliversANumberOutsideItsBounds)
{
    // Comparisons with NaN are false, so a plain test against the bounds would let it through; it
    // has to count as no number and give the default. Infinities are numbers and are clamped.
    load("nan=-nan&inf=%2Binf&ninf=-infinity");
    double number = 0;
    EXPECT_EQ(field_double_bounded(fields, "nan", number, 1.0, 2.0, 9.0), FS::field_not_number);
    EXPECT_EQ(number, 9.0);
    EXPECT_EQ(field_double_bounded(fields, "inf", number, 1.0, 2.0, 9.0), FS::field_clamped);
    EXPECT_EQ(number, 2.0);
    EXPECT_EQ(field_double_bounded(fields, "ninf", number, 1.0, 2.0, 9.0), FS::field_clamped);
    EXPECT_EQ(number, 1.0);
}

// ---- choices ----

struct ChoiceCase {
    std::string_view data;  // the field is named c
    int              expected;
    FieldStatus      status;
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << shown(c.data); }

class SingleChoice : public FieldQueries, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(SingleChoice, GivesTheFirstEqualChoiceUnderEitherName)
{
    load(GetParam().data);
    // "red" stands twice to show that the lower index wins, and the empty choice lets an empty
    // value match instead of being reported as empty.
    const char *const choices[] = {"red", "green", "", "red"};
    for (auto query : {field_choice, field_option}) {
        int index = 42;
        EXPECT_EQ(query(fields, "c", choices, 4, index, -1), GetParam().status) << GetParam().data;
        EXPECT_EQ(index, GetParam().expected) << GetParam().data;
    }
}

// With several fields of the name the first decides, so green before red gives 1. Case and
// trailing blanks count in the comparison.
INSTANTIATE_TEST_SUITE_P(Cases, SingleChoice, ::testing::Values(
    ChoiceCase{"c=red", 0, FS::field_ok},
    ChoiceCase{"c=green&c=red", 1, FS::field_ok},
    ChoiceCase{"c=", 2, FS::field_ok},
    ChoiceCase{"c=Red", -1, FS::field_no_choice},
    ChoiceCase{"c=red%20", -1, FS::field_no_choice},
    ChoiceCase{"C=red", -1, FS::field_missing}));

struct ChoiceSetCase {
    std::string_view   data;  // the fields are named x
    std::array<int, 4> flags;
    int                unmatched;
    FieldStatus        status;
};

void PrintTo(const ChoiceSetCase &c, std::ostream *os) { *os << shown(c.data); }

class ChoiceSet : public FieldQueries, public ::testing::WithParamInterface<ChoiceSetCase> {};

TEST_P(ChoiceSet, FlagsEveryChoiceSomeValueEqualsUnderEitherName)
{
    const ChoiceSetCase &c = GetParam();
    load(c.data);
    const char *const choices[] = {"a", "b", "c", "a"};
    for (auto query : {field_choices, field_options}) {
        // Starting at 9 shows that the query writes the zeros too, not just the flags it sets.
        std::array<int, 4> flags{9, 9, 9, 9};
        int unmatched = 9;
        EXPECT_EQ(query(fields, "x", choices, 4, flags.data(), unmatched), c.status) << c.data;
        EXPECT_EQ(flags, c.flags) << c.data;
        EXPECT_EQ(unmatched, c.unmatched) << c.data;
    }
}

// Only the first of two equal choices is flagged, so the second "a" at index 3 stays 0. Unmatched
// counts values: in x=a&x=A&x= both "A" and the empty value match nothing, giving 2. The status is
// missing whenever no choice matched, even if the field was sent; unmatched then tells x=q, with
// 1, from an absent field, with 0.
INSTANTIATE_TEST_SUITE_P(Cases, ChoiceSet, ::testing::Values(
    ChoiceSetCase{"x=a&x=q&x=c", {1, 0, 1, 0}, 1, FS::field_ok},
    ChoiceSetCase{"x=q", {0, 0, 0, 0}, 1, FS::field_missing},
    ChoiceSetCase{"x=b&x=b&y=a", {0, 1, 0, 0}, 0, FS::field_ok},
    ChoiceSetCase{"x=a&x=A&x=", {1, 0, 0, 0}, 2, FS::field_ok},
    ChoiceSetCase{"y=a", {0, 0, 0, 0}, 0, FS::field_missing}));

TEST_F(FieldQueries, PresentEvenWithAnEmptyValue)
{
    load("e=&f=1");
    EXPECT_EQ(field_present(fields, "e"), FS::field_ok);
    EXPECT_EQ(field_present(fields, "f"), FS::field_ok);
    EXPECT_EQ(field_present(fields, "E"), FS::field_missing);
    // An empty name is no wildcard: it matches neither e nor f.
    EXPECT_EQ(field_present(fields, ""), FS::field_missing);
}

}  // namespace
