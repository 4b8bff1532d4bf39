#include "request/request.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/form_data.h"

extern char **environ;

namespace {

struct NumberCase {
    std::string_view text;
    std::int32_t     expected;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << shown(c.text); }

class DecimalToInt32 : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalToInt32, ReadsLikeTheCLibraryAndWrapsIn32Bits)
{
    EXPECT_EQ(decimal_to_int32(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecimalToInt32, ::testing::Values(
    NumberCase{"", 0}, NumberCase{"abc", 0}, NumberCase{" 12abc", 12}, NumberCase{"+5", 5},
    NumberCase{"-3", -3}, NumberCase{"\t\n\v\f\r 7", 7}, NumberCase{"- 3", 0},
    NumberCase{"2147483647", 2147483647}, NumberCase{"2147483648", INT32_MIN},
    NumberCase{"4294967296", 0}, NumberCase{"4294967297", 1}, NumberCase{"-1", -1},
    NumberCase{"99999999999999999999", static_cast<std::int32_t>(1661992959u)}));

// Runs the form step of a request with the given variables and body.
// The largest body a site takes by default.
constexpr std::int64_t body_limit = 1024 * 1024;

class RequestForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const RequestEnvText &text : request_env_texts)
            unsetenv(text.name);
        unsetenv("CONTENT_LENGTH");
    }
    void TearDown() override
    {
        release_request(request);
        if (input > 2)
            close(input);
    }

    int decode(const std::string &body = "")
    {
        if (input > 2)
            close(input);
        char name[] = "/tmp/tessaline-body-XXXXXX";
        input = mkstemp(name);
        unlink(name);
        EXPECT_EQ(write(input, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        lseek(input, 0, SEEK_SET);
        read_request_env(request.env, environ);
        return decode_request_form(request, {nullptr, nullptr, input}, body_limit);
    }

    std::size_t field_count() const { return request.form.count; }

    CgiRequest request{};
    int        input = -1;
};

TEST_F(RequestForm, GetInAnyCaseDecodesTheQueryString)
{
    for (const char *method : {"GET", "Get", "get"}) {
        release_request(request);
        setenv("REQUEST_METHOD", method, 1);
        setenv("QUERY_STRING", "a=1&b=2", 1);
        setenv("CONTENT_LENGTH", "99", 1);
        ASSERT_EQ(decode(), 0);
        EXPECT_EQ(field_count(), 2u) << method;
        EXPECT_EQ(request.env.content_length, 7) << method;  // the query string's length
    }
}

TEST_F(RequestForm, OtherMethodsDecodeNothingButKeepTheirContentLength)
{
    for (const char *method : {"GETS", " GET", "", "HEAD"}) {
        release_request(request);
        setenv("REQUEST_METHOD", method, 1);
        setenv("QUERY_STRING", "a=1", 1);
        setenv("CONTENT_LENGTH", "12", 1);
        ASSERT_EQ(decode(), 0);
        EXPECT_EQ(field_count(), 0u) << method;
        EXPECT_EQ(request.env.content_length, 12) << method;
    }
}

TEST_F(RequestForm, PostReadsABodyOnlyOfTheExactFormType)
{
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("QUERY_STRING", "q=1", 1);
    setenv("CONTENT_LENGTH", "7", 1);
    setenv("CONTENT_TYPE", "APPLICATION/X-WWW-FORM-URLENCODED", 1);
    ASSERT_EQ(decode("a=1&b=2&c=3"), 0);  // only the first 7 bytes count
    ASSERT_EQ(field_count(), 2u);
    EXPECT_STREQ(request.form.first->name, "a");

    release_request(request);
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8", 1);
    ASSERT_EQ(decode("a=1&b=2"), 0);
    EXPECT_EQ(field_count(), 0u);
}

TEST_F(RequestForm, PostWithoutAUsableLengthReadsNothing)
{
    setenv("REQUEST_METHOD", "post", 1);
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    for (const char *length : {"", "0", "abc"}) {
        setenv("CONTENT_LENGTH", length, 1);
        ASSERT_EQ(decode("a=1"), 0) << length;
        EXPECT_EQ(field_count(), 0u);
    }
    unsetenv("CONTENT_LENGTH");
    ASSERT_EQ(decode("a=1"), 0);
    EXPECT_EQ(field_count(), 0u);
}

TEST_F(RequestForm, PostFailsOnANegativeLengthOrAShortBody)
{
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    setenv("CONTENT_LENGTH", "-3", 1);
    EXPECT_EQ(decode("a=1"), 1);
    setenv("CONTENT_LENGTH", "10", 1);
    EXPECT_EQ(decode("a=1"), 2);
    setenv("CONTENT_LENGTH", "1048576", 1);
    EXPECT_EQ(decode("a=1"), 2);
    setenv("CONTENT_LENGTH", "2147483647", 1);
    EXPECT_EQ(decode("a=1"), 3);  // above the limit: refused, not read
}

TEST_F(RequestForm, UnsetVariablesAreEmptyTexts)
{
    read_request_env(request.env, environ);
    EXPECT_EQ(request.env.script_name, "");
    EXPECT_NE(request.env.script_name.data(), nullptr);
    EXPECT_EQ(request.env.content_length, 0);
}

TEST_F(RequestForm, VariablesLandInTheirOwnFields)
{
    for (const RequestEnvText &text : request_env_texts)
        setenv(text.name, (std::string("value of ") + text.name).c_str(), 1);
    read_request_env(request.env, environ);
    for (const RequestEnvText &text : request_env_texts)
        EXPECT_EQ(request.env.*text.field, std::string("value of ") + text.name);
}

}  // namespace
