/*
 * Checks how numbers are read, how variables reach the request and server records, and how a
 * request's form is decoded from its query string or body. The form fixture works on the real
 * environment of the process: it clears the variables before a test, the test sets what it needs,
 * and its decode helper then reads them and runs the form step with a temporary file as the input.
 * The tests of variable lists pass an array of their own instead, ended by a null pointer like the
 * real one.
 */
#include "request/request.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "request/form_data.h"

// POSIX leaves it to the program to declare this variable.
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

// Leading white space and one sign are taken, then digits up to the first other byte; "- 3" gives
// 0 because a space follows the sign. The result is the true value modulo 2^32, read as signed:
// 2147483648 becomes INT32_MIN and 4294967297 becomes 1. The last case is larger than 64 bits can
// hold and must still wrap to the same remainder.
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
    // Variables left by the test before, or by the shell that started the tests, would otherwise
    // decide the outcome. The content length is removed by name because it is kept as a number and
    // is not in the table of texts.
    void SetUp() override
    {
        for (const RequestEnvText &text : request_env_texts)
            unsetenv(text.name);
        unsetenv("CONTENT_LENGTH");
    }
    void TearDown() override
    {
        release_request(request);
        // Leaves the standard streams alone, and also the initial -1 of a test that opened no
        // input.
        if (input > 2)
            close(input);
    }

    // Runs the form step with this body and returns its result. It does not release the request,
    // so a test that decodes again and counts fields releases it in between.
    int decode(const std::string &body = "")
    {
        if (input > 2)
            close(input);
        // A writable array, because mkstemp puts the chosen name into it.
        char name[] = "/tmp/tessaline-body-XXXXXX";
        input = mkstemp(name);
        // The open descriptor keeps the file alive, and closing it removes the file even when a
        // test fails.
        unlink(name);
        EXPECT_EQ(write(input, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        // Writing left the position at the end; without this the body would seem empty.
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
        // A wrong length on purpose: for GET it must be replaced by that of "a=1&b=2", which is 7.
        setenv("CONTENT_LENGTH", "99", 1);
        ASSERT_EQ(decode(), 0);
        EXPECT_EQ(field_count(), 2u) << method;
        EXPECT_EQ(request.env.content_length, 7) << method;  // the query string's length
    }
}

TEST_F(RequestForm, OtherMethodsDecodeNothingButKeepTheirContentLength)
{
    // A longer word, a leading space, nothing, and another real method: the name must match as a
    // whole.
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
    // Set so that a field "q" would give away a POST that reads the query string.
    setenv("QUERY_STRING", "q=1", 1);
    setenv("CONTENT_LENGTH", "7", 1);
    setenv("CONTENT_TYPE", "APPLICATION/X-WWW-FORM-URLENCODED", 1);
    ASSERT_EQ(decode("a=1&b=2&c=3"), 0);  // only the first 7 bytes count
    ASSERT_EQ(field_count(), 2u);
    EXPECT_STREQ(request.form.first->name, "a");

    release_request(request);
    // The type may differ in case, but a parameter after it makes it another type and the body is
    // left undecoded.
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded; charset=UTF-8", 1);
    ASSERT_EQ(decode("a=1&b=2"), 0);
    EXPECT_EQ(field_count(), 0u);
}

TEST_F(RequestForm, PostWithoutAUsableLengthReadsNothing)
{
    setenv("REQUEST_METHOD", "post", 1);
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    // "abc" reads as 0, so it ends like a missing length: success without fields.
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
    // Each kind of failure has its own result: 1 for a negative length, 2 for a body that ends
    // early, 3 for a length above the limit.
    setenv("CONTENT_LENGTH", "-3", 1);
    EXPECT_EQ(decode("a=1"), 1);
    setenv("CONTENT_LENGTH", "10", 1);
    EXPECT_EQ(decode("a=1"), 2);
    // Exactly 1024 * 1024, the limit itself, which is still allowed. The result is therefore 2,
    // for the 3 bytes that are there, and not 3.
    setenv("CONTENT_LENGTH", "1048576", 1);
    EXPECT_EQ(decode("a=1"), 2);
    setenv("CONTENT_LENGTH", "2147483647", 1);
    EXPECT_EQ(decode("a=1"), 3);  // above the limit: refused, not read
}

TEST_F(RequestForm, UnsetVariablesAreEmptyTexts)
{
    read_request_env(request.env, environ);
    EXPECT_EQ(request.env.script_name, "");
    // A default view is empty too but holds a null pointer; an unset variable must still point at
    // a text.
    EXPECT_NE(request.env.script_name.data(), nullptr);
    EXPECT_EQ(request.env.content_length, 0);
}

TEST_F(RequestForm, VariablesLandInTheirOwnFields)
{
    // Every variable gets a value naming itself, so two swapped fields would show.
    for (const RequestEnvText &text : request_env_texts)
        setenv(text.name, (std::string("value of ") + text.name).c_str(), 1);
    read_request_env(request.env, environ);
    for (const RequestEnvText &text : request_env_texts)
        EXPECT_EQ(request.env.*text.field, std::string("value of ") + text.name);
}

// A list as a server hands one over: the first entry of a name counts, and
// a name is matched whole, up to its "=".
TEST(VariableLists, EachNameTakesTheFirstEntryThatIsExactlyIt)
{
    // The casts just fit the literals to the type of environ; writing through these pointers would
    // be undefined.
    std::array<char *, 13> list{{
        const_cast<char *>(""),                      // empty: no second byte to read
        const_cast<char *>("S"),                     // one byte, no "="
        const_cast<char *>("SERVER_NAM=short"),      // a name's beginning
        const_cast<char *>("SERVER_NAMES=long"),     // a name and more
        const_cast<char *>("SERVER_NAME"),           // the name without a value
        const_cast<char *>("server_name=lower"),     // names are matched exactly
        const_cast<char *>("SERVER_NAME=first"),
        const_cast<char *>("SERVER_NAME=second"),
        const_cast<char *>("SERVER_PORT="),          // set and empty
        const_cast<char *>("HTTPS=on"),
        const_cast<char *>("DOCUMENT_ROOT=/srv/a=b"),  // an "=" in the value
        const_cast<char *>("CONTENT_LENGTH=12"),
        nullptr,
    }};
    RequestEnv env{};
    read_request_env(env, list.data());
    EXPECT_EQ(env.server_name, "first");
    EXPECT_EQ(env.server_port, "");
    EXPECT_EQ(env.content_length, 12);
    EXPECT_EQ(env.script_name, "");
    ServerEnv server{};
    read_server_env(server, list.data());
    EXPECT_TRUE(server.https);
    // The value starts after the first "=", so a later one belongs to it.
    EXPECT_EQ(server.document_root, "/srv/a=b");
    EXPECT_EQ(server.script_filename, "");
}

TEST(VariableLists, NamesThatShareABucketAreEachFound)
{
    // Every variable of both records at once, in the list's reverse order.
    std::vector<std::string> texts;
    for (const RequestEnvText &text : request_env_texts)
        texts.push_back(std::string(text.name) + "=" + text.name);
    for (const char *name : {"DOCUMENT_ROOT", "SCRIPT_FILENAME", "HTTP_IF_NONE_MATCH", "HTTP_IF_MODIFIED_SINCE"})
        texts.push_back(std::string(name) + "=" + name);
    std::vector<char *> list;
    // The pointers lead into the strings of the other vector, which must not grow from here on:
    // moving its strings could leave them dangling.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        list.push_back(it->data());
    list.push_back(nullptr);
    RequestEnv env{};
    read_request_env(env, list.data());
    for (const RequestEnvText &text : request_env_texts)
        EXPECT_EQ(env.*text.field, text.name);
    ServerEnv server{};
    read_server_env(server, list.data());
    EXPECT_EQ(server.document_root, "DOCUMENT_ROOT");
    EXPECT_EQ(server.script_filename, "SCRIPT_FILENAME");
    EXPECT_EQ(server.if_none_match, "HTTP_IF_NONE_MATCH");
    EXPECT_EQ(server.if_modified_since, "HTTP_IF_MODIFIED_SINCE");
}

TEST(VariableLists, ANullListGivesNothing)
{
    RequestEnv env{};
    // A null list counts as one without entries, and the fields still become empty texts with a
    // valid pointer.
    read_request_env(env, nullptr);
    EXPECT_EQ(env.request_method, "");
    EXPECT_NE(env.request_method.data(), nullptr);
}

}  // namespace
