// Cache headers: HTTP dates both ways, the If-None-Match list, the ETag made
// from everything that decides a document answer's bytes and nothing else,
// and "Not Modified" for the readers that hold the document as it is.
#include "gateway/cache_headers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"
#include "gateway/settings.h"

#include "request/form_data.h"
#include "request/output.h"
#include "request/request.h"
#include "support/case_printing.h"

namespace {

// --- dates ---

struct DateCase {
    // Seconds since the start of 1970 in UTC, negative for earlier dates.
    std::int64_t seconds;
    const char  *text;  // null: no HTTP date names it
};

void PrintTo(const DateCase &c, std::ostream *os) { *os << c.seconds; }

class HttpDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDates, AreWrittenInTheFixedForm)
{
    HttpDate date{};
    bool written = format_http_date(GetParam().seconds, date);
    // A null text in the row means that the function must refuse; the buffer is then not looked
    // at.
    EXPECT_EQ(written, GetParam().text != nullptr);
    if (GetParam().text) {
        EXPECT_STREQ(date.data(), GetParam().text);
    }
}

// The range runs from the first second of 1900 to the last of 9999, and the second just outside
// either end is refused. INT64_MAX shows that a value far outside is refused too instead of
// overflowing, and 951782400 falls on the leap day of 2000.
INSTANTIATE_TEST_SUITE_P(Cases, HttpDates, ::testing::Values(
    DateCase{0, "Thu, 01 Jan 1970 00:00:00 GMT"}, DateCase{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
    DateCase{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, DateCase{-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    DateCase{-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"}, DateCase{-2208988801, nullptr},
    DateCase{253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"}, DateCase{253402300800, nullptr},
    DateCase{INT64_MAX, nullptr}));

// The seconds count only in valid rows; the others have 0 there as a filler.
struct ParseCase {
    std::string  text;
    bool         valid;
    std::int64_t seconds;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << shown(c.text); }

class HttpDateTexts : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HttpDateTexts, AreReadInAnyOfTheThreeFormsAndNothingElse)
{
    // A value that no row expects. A refused text must leave the variable as it was, so it still
    // has to be -7 afterwards.
    std::int64_t seconds = -7;
    EXPECT_EQ(parse_http_date(GetParam().text, seconds), GetParam().valid);
    EXPECT_EQ(seconds, GetParam().valid ? GetParam().seconds : -7);
}

// All three date forms of HTTP are read. Spaces or a tab around the date and a parameter after a
// semicolon are ignored, and the two-digit years 94 and 26 mean 1994 and 2026. The weekday is not
// compared with the date: 16 Nov 1994 was a Wednesday, yet "Sun Nov 16" is read. Second 60 is
// accepted, so the last valid row gives 253402300800, one more than can be written. Letter case, a
// missing leading zero, hour 24, day 0 and the year 1899 are refused.
INSTANTIATE_TEST_SUITE_P(Cases, HttpDateTexts, ::testing::Values(
    ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
    ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
    ParseCase{"Sun Nov  6 08:49:37 1994", true, 784111777},
    ParseCase{"Sun Nov 16 08:49:37 1994", true, 784111777 + 10 * 86400},
    ParseCase{"Thursday, 01-Jan-26 00:00:00 GMT", true, 1767225600},
    ParseCase{"  Sun, 06 Nov 1994 08:49:37 GMT\t", true, 784111777},
    ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT; length=34843", true, 784111777},
    ParseCase{"Mon, 01 Jan 1900 00:00:00 GMT", true, -2208988800},
    ParseCase{"Fri, 31 Dec 9999 23:59:60 GMT", true, 253402300800},
    ParseCase{"", false, 0},
    ParseCase{"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
    ParseCase{"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
    ParseCase{"sun, 06 nov 1994 08:49:37 GMT", false, 0},
    ParseCase{"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
    ParseCase{"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
    ParseCase{"Sun, 06 Nov 1899 08:49:37 GMT", false, 0},
    ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
    ParseCase{"Sun, 06 Nov 1994 08:49:37", false, 0},
    ParseCase{"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
    ParseCase{"\"Sun, 06 Nov 1994 08:49:37 GMT\"", false, 0},
    ParseCase{"Sun Nov  6 08:49:37 1994 GMT", false, 0}));

TEST(HttpDateTexts, EveryCutOfADateIsRefusedAndAHugeOneToo)
{
    // Each date is cut at every length from 0 to one byte short of the whole, so a reader that ran
    // past the end or accepted an unfinished year would show up.
    for (std::string whole : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                              "Sun Nov  6 08:49:37 1994"}) {
        std::int64_t seconds = 0;
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_FALSE(parse_http_date(whole.substr(0, n), seconds)) << whole.substr(0, n);
    }
    std::int64_t seconds = 0;
    EXPECT_FALSE(parse_http_date(std::string(1 << 20, '9'), seconds));
    // A good date, a mebibyte of spaces and then a stray letter: the text has to be read to its
    // end before the date is accepted.
    EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT" + std::string(1 << 20, ' ') + "x", seconds));
}

TEST(HttpDateTexts, ReadBackEveryDayTheyCanName)
{
    // The step is a week plus 3607 seconds, that is 608407. The time of day moves on by about an
    // hour each time and the weekday changes after about 24 steps, so some 420000 dates sample the
    // whole range without trying each day.
    for (std::int64_t seconds = -2208988800; seconds < 253402300800; seconds += 86400 * 7 + 3607) {
        HttpDate date;
        ASSERT_TRUE(format_http_date(seconds, date));
        std::int64_t read = 0;
        // The assertions stop at the first failure, since one mistake could otherwise be reported
        // hundreds of thousands of times.
        ASSERT_TRUE(parse_http_date(date.data(), read)) << date.data();
        ASSERT_EQ(read, seconds) << date.data();
    }
}

// --- If-None-Match ---

struct MatchCase {
    // The value of an If-None-Match field as a reader sends it, quotes included.
    std::string field;
    bool        matches;
};

void PrintTo(const MatchCase &c, std::ostream *os) { *os << shown(c.field); }

class NoneMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NoneMatch, ListsTheTagWeakOrStrong)
{
    // The document's tag is passed with its quotes, as it stands in the ETag header.
    EXPECT_EQ(none_match_lists(GetParam().field, "\"0123456789abcdef\""), GetParam().matches);
}

// A weak tag matches like a strong one, empty list members are skipped, and * counts only when it
// is the whole field. The hex digits and the W are compared by case. A tag without its closing
// quote does not match, and after junk between two members the rest of the list no longer counts.
INSTANTIATE_TEST_SUITE_P(Cases, NoneMatch, ::testing::Values(
    MatchCase{"\"0123456789abcdef\"", true},
    MatchCase{"W/\"0123456789abcdef\"", true},
    MatchCase{"*", true},
    MatchCase{" * ", true},
    MatchCase{"\"x\", \"0123456789abcdef\"", true},
    MatchCase{"\"x\",W/\"0123456789abcdef\" , \"y\"", true},
    MatchCase{" ,, \"0123456789abcdef\"", true},
    MatchCase{"", false},
    MatchCase{"0123456789abcdef", false},
    MatchCase{"\"0123456789abcde\"", false},
    MatchCase{"\"0123456789abcdef0\"", false},
    MatchCase{"\"0123456789ABCDEF\"", false},
    MatchCase{"\"0123456789abcdef", false},
    MatchCase{"w/\"0123456789abcdef\"", false},
    MatchCase{"\"x\" junk \"0123456789abcdef\"", false},
    MatchCase{"*, \"0123456789abcdef\"", false},
    MatchCase{"**", false}));

// About 900 kB of other tags come first, so the match is found only if the list has no length
// limit. The last field is a mebibyte of quotes with no comma, which has to end in a refusal.
TEST(NoneMatch, AHugeListIsReadToItsEnd)
{
    std::string field;
    for (int i = 0; i < 100000; ++i)
        field += "\"other\", ";
    EXPECT_FALSE(none_match_lists(field, "\"0123456789abcdef\""));
    EXPECT_TRUE(none_match_lists(field + "\"0123456789abcdef\"", "\"0123456789abcdef\""));
    EXPECT_FALSE(none_match_lists(std::string(1 << 20, '"'), "\"0123456789abcdef\""));
}

// --- through the gateway ---

// A document with a known modification time, served from the variables a
// server would give, as the CGI program serves them.
class CacheHeaders : public ::testing::Test {
protected:
    // Every test gets a folder of its own. mkdtemp writes the final name into the array it is
    // given, so the template cannot be a string constant.
    void SetUp() override
    {
        char name[] = "/tmp/tessaline-cache-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a\n", modified);
        // The headers are switched on here; a test that wants the plain answer sets the variable
        // to 0 for that request only.
        variables = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
                     {"SCRIPT_NAME", "/cgi-bin/to88592.exe"}, {"PATH_INFO", "/a.html"},
                     {"PATH_TRANSLATED", root + "/a.html"}, {"SERVER_NAME", "www.example.cz"},
                     {"SERVER_PORT", "80"}, {"TESSALINE_CACHE_HEADERS", "1"}};
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // The stream is a temporary and closes at the end of its statement, before the time is set; a
    // later write would replace the time again. Only the access and modification times can be
    // chosen this way: the change time is still the moment of the call, which the tag depends on
    // too.
    void put(const std::string &path, const std::string &content, timespec when)
    {
        std::ofstream(root + path, std::ios::binary) << content;
        timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root + path).c_str(), times, 0), 0);
    }

    // Answers one request with the fixture's variables, after the changes have replaced or added
    // some. The changes apply to this call only, so several calls in one test do not affect each
    // other.
    std::string serve(const std::map<std::string, std::string> &changes = {})
    {
        std::map<std::string, std::string> all = variables;
        for (const auto &[name, value] : changes)
            all[name] = value;
        std::vector<std::string> texts;
        for (const auto &[name, value] : all)
            texts.push_back(name + "=" + value);
        // The pointers are taken only when all the texts are in place, because a growing vector
        // moves its strings and would leave earlier pointers dangling.
        std::vector<char *> params;
        for (std::string &text : texts)
            params.push_back(text.data());
        // The list ends with a null pointer, as an environment block does.
        params.push_back(nullptr);
        return answer_variables(params.data(), "/usr/lib/cgi-bin/tessaline/to88592.exe");
    }

    // Looks for a header only before the first blank line, so that the page's text cannot pass for
    // one. The very first header has no line end before it and is tested separately. A header that
    // is absent gives "(none)", which no real value here equals.
    static std::string header_of(const std::string &response, const std::string &name)
    {
        std::size_t end = response.find("\n\n");
        std::size_t at = response.find("\n" + name + ": ");
        if (response.starts_with(name + ": "))
            at = 0;
        else if (at != std::string::npos && at < end)
            ++at;
        else
            return "(none)";
        // Steps over the name, the colon and the space, then takes the rest of the line.
        std::size_t value = at + name.size() + 2;
        return response.substr(value, response.find('\n', value) - value);
    }

    // The tag of the answer to a request with these changes. Most tests compare two such tags,
    // since the tag's value depends on the file's inode and change time and cannot be written down
    // beforehand.
    std::string etag_with(const std::map<std::string, std::string> &changes = {})
    {
        return header_of(serve(changes), "ETag");
    }

    std::string root;
    std::map<std::string, std::string> variables;
    // Fri, 01 Mar 2024 12:00:00 GMT and a fraction
    timespec modified{1709294400, 123456789};
};

TEST_F(CacheHeaders, ADocumentCarriesItsDateAndAStrongTag)
{
    std::string plain = serve({{"TESSALINE_CACHE_HEADERS", "0"}});
    std::string response = serve();
    std::string etag = header_of(response, "ETag");
    ASSERT_EQ(etag.size(), etag_bytes);
    // Only quotes and lower-case hex digits may occur, which also rules out the W/ of a weak tag.
    EXPECT_EQ(etag.find_first_not_of("\"0123456789abcdef"), std::string::npos) << etag;
    // The answer must be the plain one with two lines put in after the content type; nothing else
    // in the header or the page may change.
    EXPECT_EQ(response, "Content-Type: text/html\nLast-Modified: Fri, 01 Mar 2024 12:00:00 GMT\nETag: " + etag +
                            "\n" + plain.substr(plain.find("\n") + 1));
    EXPECT_EQ(etag_with(), etag) << "the same request, the same tag";
}

TEST_F(CacheHeaders, OffTheResponseIsTodays)
{
    // 0, an empty value and a word such as off all leave the headers off. The * would match any
    // document, so a full page in return shows that the condition was not looked at.
    for (const char *off : {"0", "", "off"}) {
        std::string response = serve({{"TESSALINE_CACHE_HEADERS", off}, {"HTTP_IF_NONE_MATCH", "*"}});
        EXPECT_TRUE(response.starts_with("Content-Type: text/html\n\n<HR>")) << response;
    }
}

TEST_F(CacheHeaders, OnlyDocumentsCarryThem)
{
    put("/b.gif", "GIF89a", modified);
    // A missing page, an image, a script name with the code xyz and the whichcode script: none of
    // these answers is a converted document, so neither header may appear.
    for (const auto &[script, path] : {std::pair{"/cgi-bin/to88592.exe", "/chybi.html"},
                                       std::pair{"/cgi-bin/to88592.exe", "/b.gif"},
                                       std::pair{"/cgi-bin/toxyz.exe", "/a.html"},
                                       std::pair{"/cgi-bin/towhichcode.exe", "/a.html"}}) {
        std::string response = serve({{"SCRIPT_NAME", script}, {"PATH_INFO", path},
                                      {"PATH_TRANSLATED", root + path}, {"HTTP_IF_NONE_MATCH", "*"}});
        EXPECT_EQ(header_of(response, "ETag"), "(none)") << script << path;
        EXPECT_EQ(header_of(response, "Last-Modified"), "(none)") << script << path;
    }
}

// One variable changed from the fixture's request. The same type serves both tables below, those
// that must change the tag and those that must not.
struct TagInput {
    std::string name;   // a variable of the request
    std::string value;  // what it becomes
};

void PrintTo(const TagInput &c, std::ostream *os) { *os << c.name << "=" << shown(c.value); }

class TagInputs : public CacheHeaders, public ::testing::WithParamInterface<TagInput> {};

// Each of these may change the bytes of the answer: a new tag for each.
TEST_P(TagInputs, ThatDecideTheBytesChangeTheTag)
{
    // A second page with the same bytes and modification time, so the row that leads
    // PATH_TRANSLATED to it differs neither in size nor in date.
    put("/b.html", "<!--BAR-->\nP\xf8\xedli\x9a\n", modified);
    std::string value = GetParam().value;
    // An @ stands for the test's folder, which does not exist yet when the tables are built.
    if (value.starts_with("@"))
        value = root + value.substr(1);
    EXPECT_NE(etag_with({{GetParam().name, value}}), etag_with());
}

// A new variable that can change a page's bytes belongs here. Left out of the tag, it would let a
// reader keep a copy that is no longer what the server would send. SCRIPT_NAME has two rows,
// because both the code and the folder show in the bar's links.
const std::vector<TagInput> tag_inputs{
    {"SCRIPT_NAME", "/cgi-bin/toCP1250.exe"}, {"SCRIPT_NAME", "/jinde/to88592.exe"},
    {"PATH_INFO", "/b/../a.html"}, {"PATH_TRANSLATED", "@/b.html"},
    {"QUERY_STRING", "x=1"}, {"SERVER_NAME", "example.cz"}, {"SERVER_PORT", "8080"},
    {"HTTPS", "on"}, {"TESSALINE_CHARSET_LABEL", "1"},
    {"TESSALINE_HOME_PAGE_URL", "https://example.cz/"}, {"TESSALINE_BAR_OPTIONS", "UTF8"},
    {"TESSALINE_SOURCE_CHARSET", "88592"}, {"TESSALINE_SOURCE_DECLARED", "1"},
    {"TESSALINE_FORM_CHARSET", "1"}, {"TESSALINE_KEEP_LINKS", "1"}, {"TESSALINE_BAR_PLACE", "top"}};

INSTANTIATE_TEST_SUITE_P(Variables, TagInputs, ::testing::ValuesIn(tag_inputs));

class TagNonInputs : public CacheHeaders, public ::testing::WithParamInterface<TagInput> {};

// None of these changes a byte of the document answer: the same tag.
TEST_P(TagNonInputs, ThatDecideNoByteKeepTheTag)
{
    std::string value = GetParam().value;
    if (value.starts_with("@"))
        value = root + value.substr(1);
    std::string response = serve({{GetParam().name, value}});
    // Makes sure that the changed request still got the document and not an error or a 304, so
    // that the two tags describe the same kind of answer.
    ASSERT_TRUE(response.starts_with("Content-Type: text/html\n")) << response;
    EXPECT_EQ(header_of(response, "ETag"), etag_with());
}

// These variables say who asks, how the request came in or whether it is allowed. A tag that took
// them in would differ between readers of the same page and make their copies useless. The two
// conditions are chosen so that they do not match, or the answer would be a 304.
const std::vector<TagInput> tag_non_inputs{
    {"SERVER_SOFTWARE", "nginx/1.22.1"}, {"SERVER_PROTOCOL", "HTTP/2.0"},
    {"REQUEST_METHOD", "HEAD"}, {"REMOTE_ADDR", "192.0.2.1"}, {"REMOTE_USER", "jana"},
    {"HTTP_USER_AGENT", "Mozilla/5.0"}, {"HTTP_ACCEPT", "text/html"},
    {"CONTENT_TYPE", "text/plain"}, {"DOCUMENT_ROOT", "@"},
    {"TESSALINE_DOCUMENT_ROOTS", "/srv"}, {"TESSALINE_ALLOW_DOTFILES", "1"},
    {"TESSALINE_MAX_BODY", "5"}, {"TESSALINE_LOG", "1"}, {"TESSALINE_INDEX", "index.html"},
    {"SCRIPT_FILENAME", "/usr/lib/cgi-bin/tessaline/to88592.exe"},
    {"HTTP_IF_NONE_MATCH", "\"other\""}, {"HTTP_IF_MODIFIED_SINCE", "Mon, 01 Jan 2001 00:00:00 GMT"},
    {"REDIRECT_STATUS", "200"}};

INSTANTIATE_TEST_SUITE_P(Variables, TagNonInputs, ::testing::ValuesIn(tag_non_inputs));

// The variable each field of ServerEnv is read from, in the record's order.
constexpr std::array<std::string_view, 6> server_env_variables{
    "DOCUMENT_ROOT", "SCRIPT_FILENAME", "HTTPS", "REDIRECT_STATUS", "HTTP_IF_NONE_MATCH", "HTTP_IF_MODIFIED_SINCE"};

// Stops compiling when ServerEnv gains a field, until the list above (and
// so the tables) name it too.
constexpr std::size_t server_env_fields()
{
    // A structured binding must name exactly as many parts as the struct has fields, so a seventh
    // field breaks this line. Whoever adds one extends the names, the number returned and the list
    // above, and then gives the variable a row in one of the two tables.
    [[maybe_unused]] auto [a, b, c, d, e, f] = ServerEnv{};
    return 6;
}
static_assert(server_env_fields() == server_env_variables.size(), "every field of ServerEnv is listed");

bool listed(const std::vector<TagInput> &table, std::string_view variable)
{
    return std::any_of(table.begin(), table.end(), [&](const TagInput &row) { return row.name == variable; });
}

// A variable is either an input of the tag or shown not to be one: none is
// left out, and each setting's row says which it is.
TEST(CacheHeaderTables, SortEveryVariableOfTheServerIntoOneOfThem)
{
    for (std::string_view variable : server_env_variables) {
        bool input = listed(tag_inputs, variable), non_input = listed(tag_non_inputs, variable);
        // The two flags must differ: a variable in both tables fails just like one in neither.
        EXPECT_TRUE(input != non_input) << variable << (input ? " is in both tables" : " is in neither table");
    }
    for (const SettingRow &row : site_settings) {
        if (row.env == "TESSALINE_CACHE_HEADERS")
            continue;  // off, there is no tag at all
        bool input = listed(tag_inputs, row.env), non_input = listed(tag_non_inputs, row.env);
        EXPECT_TRUE(input != non_input) << row.env << (input ? " is in both tables" : " is in neither table");
        // The settings table carries its own mark of which settings shape a page. It has to agree
        // with the rows here, which are checked against real answers.
        EXPECT_EQ(input, row.shapes_page) << row.env;
    }
}

TEST_F(CacheHeaders, TheDocumentsTimeAndSizeChangeTheTag)
{
    std::string before = etag_with();
    // The same bytes dated one nanosecond later. Last-Modified shows whole seconds and stays the
    // same, so only the tag can tell the two apart.
    put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a\n", {modified.tv_sec, modified.tv_nsec + 1});
    std::string a_nanosecond_later = etag_with();
    EXPECT_NE(a_nanosecond_later, before);
    // One byte longer, with the first date restored: the tag must differ from both earlier ones.
    put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a!\n", modified);
    std::string longer = etag_with();
    EXPECT_NE(longer, before);
    EXPECT_NE(longer, a_nanosecond_later);
}

struct Replacement {
    const char *name;
    bool        renamed;  // a new file moved over the old (rsync -t), or the old one rewritten (cp -p)
    const char *content;  // as long as the old one
};

void PrintTo(const Replacement &c, std::ostream *os) { *os << c.name; }

class Replacements : public CacheHeaders, public ::testing::WithParamInterface<Replacement> {};

// A file replaced by one of the same size and modification time, with other
// bytes or the same, is another inode or has a later change time: another
// tag, so that no reader is told that its copy is still the page.
TEST_P(Replacements, ThatKeepTheSizeAndTimeStillChangeTheTag)
{
    const std::string path = root + "/a.html";
    // Taken twice before anything is touched, so that a tag which changed by itself could not pass
    // for a detected replacement.
    std::string before = etag_with();
    EXPECT_EQ(etag_with(), before) << "the file untouched";
    struct stat old_status{};
    ASSERT_EQ(::stat(path.c_str(), &old_status), 0);
    // The kernel stamps change times from a clock that ticks every few
    // milliseconds: a tick later, the replacement's is surely another.
    timespec tick{0, 20'000'000};
    ::nanosleep(&tick, nullptr);
    // The new file is written while the old one still exists, so it cannot have the same inode
    // number, and the rename then puts it in the old one's place. The other branch truncates and
    // rewrites the old file, which keeps its inode and leaves only the change time to differ.
    if (GetParam().renamed) {
        put("/a.html.new", GetParam().content, modified);
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    } else {
        put("/a.html", GetParam().content, modified);
    }
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The next assertions check the test's own conditions: equal size and date, an inode that
    // differs just when the file was renamed, and a later change time. If one failed, the
    // comparison of the tags would prove nothing.
    ASSERT_EQ(status.st_size, old_status.st_size);
    ASSERT_EQ(status.st_mtim.tv_sec, old_status.st_mtim.tv_sec);
    ASSERT_EQ(status.st_mtim.tv_nsec, old_status.st_mtim.tv_nsec);
    ASSERT_EQ(status.st_ino != old_status.st_ino, GetParam().renamed);
    // Seconds and nanoseconds are joined into one number, about 1.7 times 10 to the 18th, which
    // fits in 64 bits.
    ASSERT_NE(status.st_ctim.tv_nsec + status.st_ctim.tv_sec * 1'000'000'000,
              old_status.st_ctim.tv_nsec + old_status.st_ctim.tv_sec * 1'000'000'000);
    std::string after = etag_with();
    EXPECT_NE(after, before);
    EXPECT_EQ(etag_with(), after) << "the new file untouched";
}

// The other bytes differ in one place, 9B for 9A, so the length stays the same.
INSTANTIATE_TEST_SUITE_P(Cases, Replacements, ::testing::Values(
    Replacement{"OtherBytesRewritten", false, "<!--BAR-->\nP\xf8\xedli\x9b\n"},
    Replacement{"OtherBytesRenamedOverIt", true, "<!--BAR-->\nP\xf8\xedli\x9b\n"},
    Replacement{"TheSameBytesRewritten", false, "<!--BAR-->\nP\xf8\xedli\x9a\n"},
    Replacement{"TheSameBytesRenamedOverIt", true, "<!--BAR-->\nP\xf8\xedli\x9a\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// What a server reports in REDIRECT_STATUS and whether it means that the page stands in for an
// error.
struct RedirectCase {
    const char *redirect_status;  // REDIRECT_STATUS as the server sets it
    bool        for_an_error;
    const char *reason = "";      // the error's words on the status line
};

void PrintTo(const RedirectCase &c, std::ostream *os) { *os << shown(c.redirect_status); }

class ErrorDocuments : public CacheHeaders, public ::testing::WithParamInterface<RedirectCase> {};

// A document a server shows for an error of its own (Apache's ErrorDocument,
// lighttpd's server.error-handler) is no copy of the page asked for: neither
// validators nor "Not Modified", whatever the reader holds.
TEST_P(ErrorDocuments, CarryNoValidatorsAndAreNeverNotModified)
{
    std::string plain = serve({{"TESSALINE_CACHE_HEADERS", "0"}});
    std::string etag = etag_with();
    // No condition first, then three that each bring a 304 for an ordinary request. The first
    // member spells out its type, from which the type of the whole list is deduced.
    for (const auto &condition : {std::map<std::string, std::string>{},
                                  {{"HTTP_IF_NONE_MATCH", "*"}},
                                  {{"HTTP_IF_NONE_MATCH", etag}},
                                  {{"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 12:00:00 GMT"}}}) {
        std::map<std::string, std::string> request = condition;
        request["REDIRECT_STATUS"] = GetParam().redirect_status;
        std::string response = serve(request);
        if (GetParam().for_an_error) {
            // The error's status, the page as it is, no validators.
            EXPECT_EQ(response, "Status: " + std::string(GetParam().redirect_status) + " " + GetParam().reason + "\n" + plain);
        } else {
            EXPECT_EQ(header_of(response, "ETag"), etag);
            EXPECT_NE(header_of(response, "Last-Modified"), "(none)");
            // For a status that is no error the request is treated as usual: the full page without
            // a condition, a 304 with any of the three.
            EXPECT_EQ(response.starts_with("Status: 304 Not Modified\n"), !condition.empty());
        }
    }
}

// Numbers from 400 up count as errors. 499 and 999 get only a general reason, by class. 399 and
// below, an empty value, a number with other text around it and one too long to be a status are
// all ignored.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorDocuments, ::testing::Values(
    RedirectCase{"404", true, "Not Found"}, RedirectCase{"403", true, "Forbidden"},
    RedirectCase{"400", true, "Bad Request"}, RedirectCase{"500", true, "Internal Server Error"},
    RedirectCase{"499", true, "Client Error"}, RedirectCase{"999", true, "Server Error"},
    RedirectCase{"200", false}, RedirectCase{"302", false}, RedirectCase{"399", false}, RedirectCase{"", false},
    RedirectCase{"x404", false}, RedirectCase{"404 Not Found", false}, RedirectCase{"99999999999999999999404", false}));

// A condition a reader sends and whether it means that the reader already has the document.
struct ConditionCase {
    std::string                        name;
    std::map<std::string, std::string> request;  // "@tag" stands for the document's tag
    bool                               not_modified;
};

void PrintTo(const ConditionCase &c, std::ostream *os) { *os << c.name; }

class Conditions : public CacheHeaders, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(Conditions, AnswerNotModifiedWhenTheReaderHoldsTheDocument)
{
    std::string etag = etag_with();
    std::map<std::string, std::string> request = GetParam().request;
    for (auto &[name, value] : request) {
        // The tag is known only at run time, so it is put into the request here. W/@tag becomes
        // the weak form of the same tag.
        if (std::size_t at = value.find("@tag"); at != std::string::npos)
            value.replace(at, 4, etag);
    }
    std::string response = serve(request);
    if (GetParam().not_modified) {
        // A 304 has no content type and no page, but it repeats both validators.
        EXPECT_EQ(response, "Status: 304 Not Modified\nLast-Modified: Fri, 01 Mar 2024 12:00:00 GMT\nETag: " +
                                etag + "\n\n");
    } else {
        // Otherwise the answer must equal the one to a request without the condition. The method
        // is carried over, so that a POST is compared with a POST.
        EXPECT_EQ(response, serve({{"REQUEST_METHOD", request.count("REQUEST_METHOD") ? request["REQUEST_METHOD"]
                                                                                       : "GET"}}));
        EXPECT_TRUE(response.starts_with("Content-Type: text/html\nLast-Modified: ")) << response;
    }
}

// When a tag is given the date is not consulted, whichever way it would decide. A date equal to
// the document's or later counts as holding it, one second earlier does not, and a date in the
// future or an unreadable one is ignored. GET and HEAD can get a 304, POST gets the page.
INSTANTIATE_TEST_SUITE_P(Cases, Conditions, ::testing::Values(
    ConditionCase{"TheTag", {{"HTTP_IF_NONE_MATCH", "@tag"}}, true},
    ConditionCase{"TheTagOnHead", {{"HTTP_IF_NONE_MATCH", "@tag"}, {"REQUEST_METHOD", "HEAD"}}, true},
    ConditionCase{"TheTagOnPost", {{"HTTP_IF_NONE_MATCH", "@tag"}, {"REQUEST_METHOD", "POST"}}, false},
    ConditionCase{"TheWeakTagInAList", {{"HTTP_IF_NONE_MATCH", "\"x\", W/@tag"}}, true},
    ConditionCase{"Any", {{"HTTP_IF_NONE_MATCH", "*"}}, true},
    ConditionCase{"AnotherTag", {{"HTTP_IF_NONE_MATCH", "\"0123456789abcdef\""}}, false},
    ConditionCase{"AnotherTagOutweighsTheDate",
                  {{"HTTP_IF_NONE_MATCH", "\"x\""}, {"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 12:00:00 GMT"}}, false},
    ConditionCase{"TheTagOutweighsAnOldDate",
                  {{"HTTP_IF_NONE_MATCH", "@tag"}, {"HTTP_IF_MODIFIED_SINCE", "Mon, 01 Jan 2001 00:00:00 GMT"}}, true},
    ConditionCase{"TheDate", {{"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 12:00:00 GMT"}}, true},
    ConditionCase{"ALaterDate", {{"HTTP_IF_MODIFIED_SINCE", "Sat, 02 Mar 2024 00:00:00 GMT"}}, true},
    ConditionCase{"ASecondEarlier", {{"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 11:59:59 GMT"}}, false},
    ConditionCase{"TheDateInTheOldForm", {{"HTTP_IF_MODIFIED_SINCE", "Friday, 01-Mar-24 12:00:00 GMT"}}, true},
    ConditionCase{"ADateInTheFuture", {{"HTTP_IF_MODIFIED_SINCE", "Fri, 31 Dec 9999 23:59:59 GMT"}}, false},
    ConditionCase{"NoDate", {{"HTTP_IF_MODIFIED_SINCE", "yesterday"}}, false},
    ConditionCase{"TheDateOnPost", {{"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 12:00:00 GMT"},
                                    {"REQUEST_METHOD", "POST"}}, false}),
    [](const auto &info) { return info.param.name; });

// Both conditions would match if the headers were on. Switched off, the answer has to be the plain
// page, byte for byte.
TEST_F(CacheHeaders, OffNoConditionIsLookedAt)
{
    std::string etag = etag_with();
    std::string plain = serve({{"TESSALINE_CACHE_HEADERS", "0"}});
    EXPECT_EQ(serve({{"TESSALINE_CACHE_HEADERS", "0"}, {"HTTP_IF_NONE_MATCH", etag}}), plain);
    EXPECT_EQ(serve({{"TESSALINE_CACHE_HEADERS", "0"}, {"HTTP_IF_MODIFIED_SINCE", "Fri, 01 Mar 2024 12:00:00 GMT"}}),
              plain);
}

}  // namespace
