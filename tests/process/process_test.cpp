// The built program, run as a web server runs it: exact response bytes and
// exit status for each kind of request.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/case_printing.h"

#include "process/run_gateway.h"
#include "support/run_command.h"
#include "support/bar_entries.h"

namespace {

const std::string home = "https://tessaline.cz/";  // the build's default home page address

// The accented letters are written as entities, so the title is plain ASCII and its bytes are the
// same whichever gateway sends the bar; the KEYBCS2 test relies on that.
const std::string czech_title = "<HR><EM><A HREF=" + home +
    ">Tessaline</A></EM> - <B>volba k&oacute;dov&aacute;n&iacute;:</B> <BR>\n";

// Spells the whole default bar out by hand, so that a change in the order, names or spacing of the
// links shows up as a difference. The link goes straight after ".exe", so it must begin with "/"
// and carry any query with it. After the last entry two spaces stand where the others have " = ".
std::string bar_for(const std::string &link, const std::string &title = czech_title)
{
    return title +
           "<A HREF=/cgi-bin/toASCII.exe" + link + ">ASCII</A> = \n"
           "<A HREF=/cgi-bin/to88591.exe" + link + ">ISO-8859-1</A> = \n"
           "<A HREF=/cgi-bin/to88592.exe" + link + ">ISO-8859-2</A> = \n"
           "<A HREF=/cgi-bin/toCP1250.exe" + link + ">MS Win</A> = \n"
           "<A HREF=/cgi-bin/toKEYBCS2.exe" + link + ">Kam</A> = \n"
           "<A HREF=/cgi-bin/toCP852.exe" + link + ">PC Latin2</A> = \n"
           "<A HREF=/cgi-bin/toKOI8CS.exe" + link + ">KOI8-CS</A> = \n"
           "<A HREF=/cgi-bin/toMAC.exe" + link + ">Mac</A>  \n"
           "<HR>";
}

// Ends without a line feed, and the tests compare the complete output with it, so one added at the
// end of the message would fail them all.
const std::string not_found =
    "Status: 404 Not Found\nContent-type: text/html\n\n<H1>Not Found</H1>\n"
    "The requested object does not exist on this server. \n"
    "The link you followed is either outdated, inaccurate, or the server\n"
    "has been instructed not to let you have it.";

// Gives each test its own temporary folder to act as the document tree. A test fills it with put,
// requests a page with get, and compares the bytes, the exit status and often the error output.
// The parameterized fixtures further down derive from this one, so a change to the usual variables
// in get reaches nearly every test here.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be an array that can
        // be written, not a pointer to a literal.
        char name[] = "/tmp/tessaline-site-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Takes a path that begins with "/", as a request's does, because it is appended to root as it
    // stands. The same string can then be handed to get.
    void put(const std::string &path, const std::string &content)
    {
        std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before the gateway is started.
        std::ofstream(root + path, std::ios::binary) << content;
    }

    // A GET for path through the gateway, with the usual server variables.
    GatewayResult get(const std::string &path, const std::string &gateway = "to88592.exe",
                      CgiEnvironment extra = {})
    {
        // PATH_TRANSLATED is built from path here, not from PATH_INFO. A test that replaces one of
        // the two through extra leaves the other as it was, and must set both if they are to
        // agree.
        CgiEnvironment env{{"REQUEST_METHOD", "GET"},         {"SERVER_NAME", "localhost"},
                           {"SERVER_PORT", "8080"},           {"SCRIPT_NAME", "/cgi-bin/" + gateway},
                           {"PATH_INFO", path},               {"PATH_TRANSLATED", root + path},
                           {"GATEWAY_INTERFACE", "CGI/1.1"},  {"SERVER_PROTOCOL", "HTTP/1.1"}};
        // Applied after the usual variables, so a value in extra replaces the usual one of the
        // same name instead of being dropped.
        for (auto &[name, value] : extra)
            env[name] = value;
        // The gateway argument picks the program file that is run, while SCRIPT_NAME can still be
        // replaced through extra. The two may therefore differ, which the bad code name test uses.
        return run_gateway(gateway, env);
    }

    std::string root;
};

TEST_F(Gateway, ServesAPageWithItsBarAndLettersConverted)
{
    // Only three of these letters have other bytes in ISO-8859-2: 9A becomes B9, 9E becomes BE and
    // 9D becomes BB. The rest, such as F8 and E8, are the same in both encodings and must come
    // through unchanged.
    put("/docs/a.html", "<!--BAR-->\nP\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n");
    GatewayResult r = get("/docs/a.html");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "Content-Type: text/html\n\n" + bar_for("/docs/a.html") +
                            "\nP\xf8\xedli\xb9 \xbelu\xbbou\xe8k\xfd k\xf9\xf2\n");
}

TEST_F(Gateway, TheUtf8GatewaySendsCharactersLabelledUtf8)
{
    // Besides letters this has CP1250's quotation marks 84 and 93 and its euro sign 80, each of
    // which takes three bytes in UTF-8; 80 becomes E2 82 AC. The placeholder gives the gateway's
    // code, "UTF8", while the header carries the charset name "UTF-8".
    put("/docs/a.html", "__CHARSET__ P\xf8\xedli\x9a \x84\x9elu\x9dou\xe8k\xfd\x93 \x80\n");
    GatewayResult r = get("/docs/a.html", "toUTF8.exe");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "Content-Type: text/html; charset=UTF-8\n\n"
                        "UTF8 P\xc5\x99\xc3\xadli\xc5\xa1 \xe2\x80\x9e\xc5\xbelu\xc5\xa5ou\xc4\x8d"
                        "k\xc3\xbd\xe2\x80\x9c \xe2\x82\xac\n");
}

TEST_F(Gateway, ABadCodeNameIsNotFoundAndEndsWithSuccess)
{
    // The file run is to88592.exe, but SCRIPT_NAME says toxyz.exe: the code is taken from the
    // variable, and the message shows the path of the program that ran. No /a.html is put in
    // place, yet the answer is about the code and not the page, so the code is judged first.
    GatewayResult r = get("/a.html", "to88592.exe", {{"SCRIPT_NAME", "/cgi-bin/toxyz.exe"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Status: 404 Not Found\nContent-type: text/html\n\n"
                        "<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\n"
                        "Bad script name " + cgi_bin_dir() + "/to88592.exe - no valid code name.\n");
}

TEST_F(Gateway, AMissingPageIsNotFound)
{
    GatewayResult r = get("/missing.html");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, not_found);
}

TEST_F(Gateway, AnImageIsRedirectedToTheServer)
{
    put("/img/logo.gif", "GIF89a");
    // The redirect leads to the server's own address for the image, past the gateway, so the
    // placeholder in the query has to be filled in now: cs=__CHARSET__ becomes cs=MAC.
    GatewayResult r = get("/img/logo.gif", "toMAC.exe", {{"QUERY_STRING", "cs=__CHARSET__"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Status: 301 Moved permanently\nLocation: http://localhost:8080/img/logo.gif?cs=MAC\n\n");
}

TEST_F(Gateway, AFolderIsServedThroughItsDefaultPage)
{
    // 8A is Š in CP1250 and comes out as a plain S in ASCII, so the single letter shows both that
    // the default page was found and that it was converted.
    put("/docs/default.htm", "\x8a\n");
    GatewayResult r = get("/docs/", "toASCII.exe");
    EXPECT_EQ(r.output, "Content-Type: text/html\n\nS\n");
    // Named without its final "/": the same gateway's address with it.
    r = get("/docs", "toASCII.exe", {{"QUERY_STRING", "a=__CHARSET__"}});
    EXPECT_EQ(r.status, 0);
    // The placeholder stays as written here, unlike in the image redirect, because this address
    // leads back to the same gateway.
    EXPECT_EQ(r.output, "Status: 301 Moved permanently\n"
                        "Location: http://localhost:8080/cgi-bin/toASCII.exe/docs/?a=__CHARSET__\n\n");
}

TEST_F(Gateway, TheIndexSettingNamesTheFilesAFolderIsServedThrough)
{
    put("/docs/index.htm", "\x8a\n");
    // The folder holds only index.htm, the last of the three names, so the search has to go past
    // two missing files. Logging is on to show that those two misses write no line.
    const CgiEnvironment shipped{{"TESSALINE_INDEX", "default.htm index.html index.htm"}, {"TESSALINE_LOG", "1"}};
    GatewayResult r = get("/docs/", "toASCII.exe", shipped);
    EXPECT_EQ(r.output, "Content-Type: text/html\n\nS\n");
    EXPECT_EQ(r.errors, "");
    // None of them there: "Not Found", and the log says why.
    r = get("/docs/", "toASCII.exe", {{"TESSALINE_LOG", "1"}});
    // Without the setting index.htm is not among the names tried, so the folder that was served a
    // moment ago is now "Not Found".
    EXPECT_EQ(r.output, not_found);
    EXPECT_EQ(r.errors, "tessaline: \"toASCII.exe\" \"/docs/\": not found: the folder holds none of its index files\n");
}

// A value of the environment that a setting cannot take leaves the setting
// at its default, as if unset, and is one line of the log (when logging),
// the value escaped so that it cannot end the line or pass for another.
TEST_F(Gateway, ASettingsWrongValueKeepsItsDefaultAndIsOneLineOfTheLog)
{
    put("/docs/a.html", "\x8a\n");  // CP1250's Š, the default source encoding's
    const std::string prefix = "tessaline: \"toASCII.exe\" \"/docs/a.html\": a setting keeps its default: ";
    GatewayResult r = get("/docs/a.html", "toASCII.exe", {{"TESSALINE_SOURCE_CHARSET", "latin-2"}, {"TESSALINE_LOG", "1"}});
    EXPECT_EQ(r.output, "Content-Type: text/html\n\nS\n");
    // The list of encodings that follows is not spelled out. The test fixes the start of the line,
    // one name from the list, the closing bracket and the single line feed, so adding an encoding
    // does not break it.
    const std::string charset = prefix + "TESSALINE_SOURCE_CHARSET cannot be \"latin-2\": it takes an encoding's name (";
    EXPECT_EQ(r.errors.substr(0, charset.size()), charset);
    EXPECT_NE(r.errors.find("ISO-8859-2"), std::string::npos) << r.errors;
    EXPECT_TRUE(r.errors.ends_with(")\n") && std::count(r.errors.begin(), r.errors.end(), '\n') == 1) << r.errors;

    // The value holds each kind of byte that could spoil a log line: a quote, a line feed, a
    // backslash and a byte above 7F. They must appear as \x22, \x0a, \x5c and \xff. The expected
    // text also fixes the order of the two lines, the body limit before the links.
    r = get("/docs/a.html", "toASCII.exe",
            {{"TESSALINE_KEEP_LINKS", "ma\"y\nbe\\\xff"}, {"TESSALINE_MAX_BODY", "1m"}, {"TESSALINE_LOG", "on"}});
    EXPECT_EQ(r.output, "Content-Type: text/html\n\nS\n");
    EXPECT_EQ(r.errors, prefix + "TESSALINE_MAX_BODY cannot be \"1m\": it takes a number of bytes, digits alone, up to "
                                 "999999999999999999\n" +
                            prefix + "TESSALINE_KEEP_LINKS cannot be \"ma\\x22y\\x0abe\\x5c\\xff\": it takes on or off\n");

    // Not logging, nothing is said; a wrong TESSALINE_LOG is off.
    for (const char *log : {"", "0", "maybe"}) {
        // The value "maybe" is itself one that the setting cannot take, but since it leaves
        // logging off, neither it nor the wrong index setting is reported.
        r = get("/docs/a.html", "toASCII.exe", {{"TESSALINE_INDEX", "a/b"}, {"TESSALINE_LOG", log}});
        EXPECT_EQ(r.output, "Content-Type: text/html\n\nS\n") << log;
        EXPECT_EQ(r.errors, "") << log;
    }
}

TEST_F(Gateway, ALongLineArrivesInThreePiecesThatDirectivesCannotSpan)
{
    // The directive straddles the cut after 511 bytes; the one after it lies in the third piece.
    std::string line = std::string(505, 'x') + "<!--NOCODE-->" + std::string(504, 'y') +
                       "<!--NOCODE-->" + std::string(164, 'z') + "\x8a";
    // Guards the arithmetic the test rests on: 505 + 13 + 504 + 13 + 164 + 1 = 1200. With pieces
    // of 511 bytes the first directive covers bytes 505 to 517 and is cut at 511, while the second
    // starts at 1022, exactly where the third piece does.
    ASSERT_EQ(line.size(), 1200u);
    // The first byte is replaced by Š, which keeps the length at 1200. It must be converted to A9.
    // The Š at the end of the long line and the one on the next line must stay 8A, as they follow
    // the directive that lies whole in the third piece.
    put("/long.html", "\x8a" + line.substr(1) + "\n\x8a\n");
    GatewayResult r = get("/long.html");
    EXPECT_EQ(r.output, "Content-Type: text/html\n\n\xa9" + line.substr(1) + "\n\x8a\n");
}

TEST_F(Gateway, CarriesOutEveryDirective)
{
    // Each line depends on the state left by those before it. Š is 8A in CP1250, A9 in ISO-8859-2
    // and 9B in KEYBCS2, so the output byte tells which source encoding was in force, or that
    // conversion was off. After the unknown name "nothing", 8A gives 9B again, so the source is
    // back to CP1250.
    put("/d.html",
        "<!--BAR SHORT SEP=|-->\n"
        "\x8a __CHARSET__\n"
        "<!--NOCODE-->\x8a\n"
        "\x8a\n"
        "<!--CODE-->\x8a\n"
        "<!--MYCHARSET=88592-->\xa9\n"
        "<!--MYCHARSET=nothing-->\x8a\n"
        "<!--BARDEF ALWAYS E-->\n");
    GatewayResult r = get("/d.html", "toKEYBCS2.exe");
    std::string short_bar = czech_title;
    short_bar += bar_links("/cgi-bin", "/d.html", true, "|");
    // The bar at the end of the page comes from ALWAYS. It keeps SHORT and the "|" separator given
    // in the first line's directive, and only its title changes, through E. The 43 replaced below
    // is the length of the Czech title from <B> to </B>.
    std::string english_short = short_bar;
    english_short.replace(english_short.find("<B>volba k&oacute;dov&aacute;n&iacute;:</B>"), 43,
                          "<B>select encoding of czech characters:</B>");
    EXPECT_EQ(r.output, "Content-Type: text/html\n\n" + short_bar + "<HR>\n"
                        "\x9b KEYBCS2\n"
                        "<!--NOCODE-->\x8a\n"
                        "\x8a\n"
                        "<!--CODE-->\x9b\n"
                        "<!--MYCHARSET=88592-->\x9b\n"
                        "<!--MYCHARSET=nothing-->\x9b\n"
                        "<!--BARDEF ALWAYS E-->\n" + english_short + "<HR>");
}

TEST_F(Gateway, ADefDirectiveSetsOptionsWithoutABar)
{
    put("/def.html", "<!--BARDEF SHORT-->\n<!--BAR-->\n");
    GatewayResult r = get("/def.html");
    // The 46 bytes are 25 of header, 19 of directive, a line feed and one "<". The directive
    // therefore stays in the page with no bar put in its place, and the next check finds the short
    // name that only the later bar can hold.
    EXPECT_EQ(r.output.substr(0, 46), "Content-Type: text/html\n\n<!--BARDEF SHORT-->\n<");
    EXPECT_NE(r.output.find(">asc</A>"), std::string::npos);
}

// The site's look, set in the server's environment rather than at build time.
TEST_F(Gateway, TheSitesHomePageAndBarWordsComeFromTheEnvironment)
{
    put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a\n");
    // The quote in the address must come out as %22, since the address stands in an attribute
    // without quotes. With these options the expected bar also ends after its links, without the
    // closing <HR> of the default one.
    GatewayResult r = get("/a.html", "to88592.exe",
                          {{"TESSALINE_HOME_PAGE_URL", "https://www.example.cz/\"x"},
                           {"TESSALINE_BAR_OPTIONS", "SHORT NOBACK E"}});
    std::string title = "<HR><EM><A HREF=https://www.example.cz/%22x"
                        ">Tessaline</A></EM> - <B>select encoding of czech characters:</B> <BR>\n";
    std::string bar = title + bar_links("/cgi-bin", "/a.html", true, "=");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, "Content-Type: text/html\n\n" + bar + "\nP\xf8\xedli\xb9\n");
}

struct LogCase {
    std::string                name;
    std::optional<std::string> setting;  // TESSALINE_LOG, unset when absent
    bool                       logged;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

// Gateway is a plain fixture with no parameter, so the parameter is added through
// WithParamInterface. This keeps put, get and the temporary folder; the other parameterized
// fixtures are made in the same way.
class FailureLog : public Gateway, public ::testing::WithParamInterface<LogCase> {};

// A CGI program's standard error is the server's error log: empty unless the
// site asks for the lines, and the response the same either way.
TEST_P(FailureLog, IsWrittenToStandardErrorOnlyWhenAskedFor)
{
    CgiEnvironment extra;
    // An absent setting leaves the variable out of the environment altogether, which is not the
    // same case as setting it to an empty string.
    if (GetParam().setting)
        extra["TESSALINE_LOG"] = *GetParam().setting;
    GatewayResult r = get("/docs/chybi.html", "toCP852.exe", extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, not_found);
    EXPECT_EQ(r.errors, GetParam().logged ? "tessaline: \"toCP852.exe\" \"/docs/chybi.html\": not found\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Settings, FailureLog, ::testing::Values(
    LogCase{"Unset", std::nullopt, false}, LogCase{"Off", "0", false}, LogCase{"On", "1", true},
    LogCase{"Yes", "yes", true}), [](const auto &info) { return info.param.name; });

TEST_F(Gateway, AFailedWriteIsLoggedWithTheSystemsWords)
{
    put("/a.html", "<!--BAR-->\n");
    for (bool logged : {false, true}) {
        CommandRun run;
        run.program = cgi_bin_dir() + "/to88592.exe";
        run.env = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/to88592.exe"}, {"PATH_INFO", "/a.html"},
                   {"PATH_TRANSLATED", root + "/a.html"}, {"GATEWAY_INTERFACE", "CGI/1.1"}};
        if (logged)
            run.env["TESSALINE_LOG"] = "1";
        // On Linux every write to /dev/full fails with ENOSPC. get has no way to choose where
        // standard output goes, so the run is set up by hand. The exit status is 1 whether or not
        // the failure is logged.
        run.output_file = "/dev/full";
        CommandResult r = run_command(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, logged ? "tessaline: \"to88592.exe\" \"/a.html\": write failed: No space left on device\n"
                                   : "");
    }
}

// A conditional request as a browser makes it on reload: the tag the first
// response gave, and the date.
TEST_F(Gateway, ACacheHeaderRequestIsAnsweredNotModified)
{
    put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a\n");
    GatewayResult first = get("/a.html", "to88592.exe", {{"TESSALINE_CACHE_HEADERS", "1"}});
    std::size_t at = first.output.find("\nETag: ");
    ASSERT_NE(at, std::string::npos) << first.output;
    // The 7 is the length of "\nETag: " with its line feed, so the value runs from there to the
    // end of its line. The 16 used for the date is the length of "\nLast-Modified: " in the same
    // way.
    std::string etag = first.output.substr(at + 7, first.output.find('\n', at + 1) - at - 7);
    at = first.output.find("\nLast-Modified: ");
    ASSERT_NE(at, std::string::npos) << first.output;
    std::string date = first.output.substr(at + 16, first.output.find('\n', at + 1) - at - 16);
    // The tag and date were cut from this same output, so their values are not checked here. What
    // the comparison fixes is the order of the header lines and that nothing else was added to the
    // response.
    EXPECT_EQ(first.output, "Content-Type: text/html\nLast-Modified: " + date + "\nETag: " + etag + "\n\n" +
                                bar_for("/a.html") + "\nP\xf8\xedli\xb9\n");
    const std::string not_modified = "Status: 304 Not Modified\nLast-Modified: " + date + "\nETag: " + etag + "\n\n";
    // The tag alone, the date alone, and the tag with HEAD must each be enough. The page is not
    // written again between the requests, so its tag and date still hold.
    for (const auto &condition : {CgiEnvironment{{"HTTP_IF_NONE_MATCH", etag}},
                                  CgiEnvironment{{"HTTP_IF_MODIFIED_SINCE", date}},
                                  CgiEnvironment{{"HTTP_IF_NONE_MATCH", etag}, {"REQUEST_METHOD", "HEAD"}}}) {
        CgiEnvironment extra = condition;
        extra["TESSALINE_CACHE_HEADERS"] = "1";
        GatewayResult again = get("/a.html", "to88592.exe", extra);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.output, not_modified);
    }
    // The tag is still the right one, but without the cache setting the condition is ignored: the
    // page is sent in full, with neither header.
    GatewayResult off = get("/a.html", "to88592.exe", {{"HTTP_IF_NONE_MATCH", etag}});
    EXPECT_EQ(off.output, "Content-Type: text/html\n\n" + bar_for("/a.html") + "\nP\xf8\xedli\xb9\n");
}

// content_length is what the request claims and body is what is really sent, so the two can
// disagree. When served is false the output must be entirely empty, without even a header.
struct PostCase {
    std::string content_length;
    std::string body;
    int         status;
    bool        served;
};

void PrintTo(const PostCase &c, std::ostream *os)
{
    *os << "CONTENT_LENGTH " << c.content_length << ", body " << shown(c.body);
}

class Posts : public Gateway, public ::testing::WithParamInterface<PostCase> {};

TEST_P(Posts, AFormBodyThatCannotBeReadEndsTheRunWithoutOutput)
{
    put("/form.html", "ok\n");
    CgiEnvironment env{{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", GetParam().content_length},
                       {"SCRIPT_NAME", "/cgi-bin/to88592.exe"},
                       {"PATH_INFO", "/form.html"},
                       {"PATH_TRANSLATED", root + "/form.html"}};
    // Called directly because get has no way to pass a body for standard input.
    GatewayResult r = run_gateway("to88592.exe", env, GetParam().body);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.output, GetParam().served ? "Content-Type: text/html\n\nok\n" : "");
    EXPECT_EQ(r.errors, "");
}

// The last two bodies are exactly 1048576 bytes, the largest that the default limit lets through.
// One is a single run of letters; the other is 262144 fields of four bytes, "k=v&", which fill
// that length with nothing left to cut.
INSTANTIATE_TEST_SUITE_P(Lengths, Posts, ::testing::Values(
    PostCase{"7", "a=1&b=2", 0, true},
    PostCase{"20", "a=1", 255, false},                   // short body
    PostCase{"-1", "a=1", 255, false},
    PostCase{"4294967296", "a=1", 0, true},              // wraps to 0: nothing to read
    PostCase{"1048576", std::string(1048576, 'a') , 0, true},
    PostCase{"1048576", [] { std::string b; while (b.size() < 1048576) b += "k=v&"; return b.substr(0, 1048576); }(), 0, true}));

const std::string payload_too_large =
    "Status: 413 Payload Too Large\nContent-type: text/html\n\n"
    "<H1>Payload Too Large</H1>\nThe form sent is larger than this server accepts.";

struct LimitCase {
    std::string content_length;
    std::string max_body;  // TESSALINE_MAX_BODY, unset when empty
    bool        refused;
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << "CONTENT_LENGTH " << c.content_length << ", TESSALINE_MAX_BODY " << shown(c.max_body);
}

class BodyLimit : public Gateway, public ::testing::WithParamInterface<LimitCase> {};

// The body is never read: a lying length far beyond the limit is refused at once.
TEST_P(BodyLimit, AFormBodyAboveTheLimitIsRefusedUnread)
{
    put("/form.html", "ok\n");
    CgiEnvironment env{{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", GetParam().content_length},
                       {"SCRIPT_NAME", "/cgi-bin/to88592.exe"},
                       {"PATH_INFO", "/form.html"},
                       {"PATH_TRANSLATED", root + "/form.html"}};
    if (!GetParam().max_body.empty())
        env["TESSALINE_MAX_BODY"] = GetParam().max_body;
    // The length claimed may be 2147483647, so the body made for it is capped at 2097152 bytes.
    // The cases that must be served claim at most 1048577, so the cap never leaves them short.
    std::size_t length = std::min<std::size_t>(std::stoull(GetParam().content_length), 2 << 20);
    GatewayResult r = run_gateway("to88592.exe", env, std::string(length, 'a'));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, GetParam().refused ? payload_too_large : "Content-Type: text/html\n\nok\n");
}

// The limit is itself allowed: 1048576 passes by default and 1048577 does not, just as 10 passes a
// limit of 10 and 11 does not. A limit of 0 refuses even one byte; it does not mean unlimited.
INSTANTIATE_TEST_SUITE_P(Lengths, BodyLimit, ::testing::Values(
    LimitCase{"1048576", "", false},
    LimitCase{"1048577", "", true},
    LimitCase{"2147483647", "", true},
    LimitCase{"10", "10", false},
    LimitCase{"11", "10", true},
    LimitCase{"1", "0", true},
    LimitCase{"1048577", "2097152", false},
    LimitCase{"1048577", "lots", true},   // a setting that is no number keeps the default
    LimitCase{"1048577", "999999999999999999", false},     // the largest setting taken
    LimitCase{"1048577", "1000000000000000000", true},     // one past it keeps the default
    LimitCase{"1048577", "18446744073709551617", true}));  // so does one that would wrap to 1

// header includes the blank line that ends the headers, so the page's body can follow it directly
// in the comparison.
struct LabelSettingCase {
    std::string                name;
    std::optional<std::string> setting;  // TESSALINE_CHARSET_LABEL, unset when absent
    std::string                header;
};

void PrintTo(const LabelSettingCase &c, std::ostream *os) { *os << c.name; }

class LabelSetting : public Gateway, public ::testing::WithParamInterface<LabelSettingCase> {};

// Without the setting the response is today's, byte for byte; with it only
// the Content-Type line grows.
TEST_P(LabelSetting, OnlyOneTurnsTheCharsetLabelOn)
{
    put("/a.html", "<!--BAR-->\nP\xf8\xedli\x9a\n");
    CgiEnvironment extra;
    if (GetParam().setting)
        extra["TESSALINE_CHARSET_LABEL"] = *GetParam().setting;
    GatewayResult r = get("/a.html", "to88592.exe", extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, GetParam().header + bar_for("/a.html") + "\nP\xf8\xedli\xb9\n");
}

// This setting is stricter than the on or off ones: "2" leaves the label off, and only the exact
// "1" adds it. The name in the label is the encoding sent to the reader, not the one the page is
// stored in.
INSTANTIATE_TEST_SUITE_P(Values, LabelSetting, ::testing::Values(
    LabelSettingCase{"Unset", std::nullopt, "Content-Type: text/html\n\n"},
    LabelSettingCase{"Empty", "", "Content-Type: text/html\n\n"},
    LabelSettingCase{"Zero", "0", "Content-Type: text/html\n\n"},
    LabelSettingCase{"Two", "2", "Content-Type: text/html\n\n"},
    LabelSettingCase{"One", "1", "Content-Type: text/html; charset=ISO-8859-2\n\n"}),
    [](const auto &info) { return info.param.name; });

// A legacy page as such sites are written: its own declaration, a form and
// absolute links, and a letter that reads differently in CP1250 and ISO-8859-2.
const std::string legacy_page =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">\n"
    "<form method=post action=\"/cgi-bin/echo.cgi\"><a href=\"/clanky/a.html\">\xa9</a>\n";

struct SiteSettingCase {
    std::string    name;
    CgiEnvironment settings;
    std::string    body;  // through to88592.exe
};

void PrintTo(const SiteSettingCase &c, std::ostream *os) { *os << c.name; }

class SiteSettings : public Gateway, public ::testing::WithParamInterface<SiteSettingCase> {};

// Each setting is read from the environment as the other settings are; with
// none of them the response is today's, byte for byte.
TEST_P(SiteSettings, AreReadFromTheEnvironment)
{
    put("/a.html", legacy_page);
    GatewayResult r = get("/a.html", "to88592.exe", GetParam().settings);
    EXPECT_EQ(r.status, 0);
    // The header is the same for every case, so none of these settings may add a charset label or
    // any other header line.
    EXPECT_EQ(r.output, "Content-Type: text/html\n\n" + GetParam().body);
}

const std::string as_cp1250 =  // 0xA9 is no letter in CP1250: a space
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">\n"
    "<form method=post action=\"/cgi-bin/echo.cgi\"><a href=\"/clanky/a.html\"> </a>\n";

// With the source taken as ISO-8859-2, whether set or declared by the page, source and target are
// the same and A9 survives as Š. The form case names windows-1250, the source encoding, not the
// one sent to the reader. Keeping links puts the gateway before /clanky/a.html but leaves the
// form's /cgi-bin/ action alone.
INSTANTIATE_TEST_SUITE_P(Values, SiteSettings, ::testing::Values(
    SiteSettingCase{"none", {}, as_cp1250},
    SiteSettingCase{"all_off", {{"TESSALINE_SOURCE_CHARSET", ""}, {"TESSALINE_SOURCE_DECLARED", "0"},
                                {"TESSALINE_FORM_CHARSET", "no"}, {"TESSALINE_KEEP_LINKS", "2"}}, as_cp1250},
    SiteSettingCase{"source_charset", {{"TESSALINE_SOURCE_CHARSET", "88592"}}, legacy_page},
    SiteSettingCase{"source_declared", {{"TESSALINE_SOURCE_DECLARED", "yes"}}, legacy_page},
    SiteSettingCase{"form_charset", {{"TESSALINE_FORM_CHARSET", "1"}},
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">\n"
                    "<form accept-charset=\"windows-1250\" method=post action=\"/cgi-bin/echo.cgi\">"
                    "<a href=\"/clanky/a.html\"> </a>\n"},
    SiteSettingCase{"keep_links", {{"TESSALINE_KEEP_LINKS", "TRUE"}},
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">\n"
                    "<form method=post action=\"/cgi-bin/echo.cgi\"><a href=\"/cgi-bin/to88592.exe/clanky/a.html\">"
                    " </a>\n"}),
    [](const auto &info) { return info.param.name; });

TEST_F(Gateway, TheLabelMakesThePagesDeclarationNameTheReadersEncoding)
{
    put("/a.html", "<meta charset=windows-1250>\x9a\n");
    GatewayResult r = get("/a.html", "to88592.exe", {{"TESSALINE_CHARSET_LABEL", "1"}});
    EXPECT_EQ(r.output, "Content-Type: text/html; charset=ISO-8859-2\n\n<meta charset=ISO-8859-2>\xb9\n");
    // No setting is given this time: the UTF-8 gateway labels its response and rewrites the page's
    // declaration by itself.
    r = get("/a.html", "toUTF8.exe");
    EXPECT_EQ(r.output, "Content-Type: text/html; charset=UTF-8\n\n<meta charset=UTF-8>\xc5\xa1\n");
}

// The web server names its document root; the program then reads nothing
// outside it (and the further trees it names) and no "." folder, answering
// "Not Found" as for a missing page.
struct ConfinedRequest {
    const char    *name;
    const char    *path;
    CgiEnvironment settings;  // an @ in a value stands for the tree outside the root
    bool           served;
};

void PrintTo(const ConfinedRequest &c, std::ostream *out) { *out << c.name; }

class ConfinedRequests : public Gateway, public ::testing::WithParamInterface<ConfinedRequest> {};

TEST_P(ConfinedRequests, ReadOnlyInsideTheDocumentRoot)
{
    put("/site/page.html", "ok\n");
    put("/site/.git/page.html", "ok\n");
    put("/outside/page.html", "ok\n");
    put("/outside/folder/default.htm", "ok\n");
    // A link inside the root that leads out of it. The text of /site/out/page.html lies under the
    // root, so only a check of where the path really ends can refuse it.
    std::filesystem::create_directory_symlink(root + "/outside", root + "/site/out");
    CgiEnvironment extra{{"DOCUMENT_ROOT", root + "/site"}};
    // The pair is taken by copy because the "@" is replaced in it. The temporary folder's name is
    // not known when the cases are built, so they can only hold a mark for it.
    for (auto [name, value] : GetParam().settings) {
        if (std::size_t at = value.find('@'); at != std::string::npos)
            value.replace(at, 1, root + "/outside");
        extra[name] = value;
    }
    // get would build this from root and the path alone, which lacks the "/site" that makes the
    // folder named by DOCUMENT_ROOT.
    extra["PATH_TRANSLATED"] = root + "/site" + GetParam().path;
    GatewayResult r = get(GetParam().path, "to88592.exe", extra);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.output, GetParam().served ? "Content-Type: text/html\n\nok\n" : not_found);
}

// The names contain spaces, which GoogleTest does not accept in a test's name, so no name function
// is passed: the tests are numbered and PrintTo shows the name. In "/nowhere:@" the first tree
// does not exist and must not stop the second from counting.
INSTANTIATE_TEST_SUITE_P(Cases, ConfinedRequests, ::testing::Values(
    ConfinedRequest{"a page inside", "/page.html", {}, true},
    ConfinedRequest{"a link out of the root", "/out/page.html", {}, false},
    ConfinedRequest{"a folder's default page through a link out", "/out/folder/default.htm", {}, false},
    ConfinedRequest{"a further tree", "/out/page.html", {{"TESSALINE_DOCUMENT_ROOTS", "@"}}, true},
    ConfinedRequest{"a further tree's folder", "/out/folder/", {{"TESSALINE_DOCUMENT_ROOTS", "/nowhere:@"}}, true},
    ConfinedRequest{"a dot folder", "/.git/page.html", {}, false},
    ConfinedRequest{"a dot folder allowed", "/.git/page.html", {{"TESSALINE_ALLOW_DOTFILES", "1"}}, true},
    ConfinedRequest{"a dot folder, the setting off", "/.git/page.html", {{"TESSALINE_ALLOW_DOTFILES", "0"}}, false}));

struct SchemeCase {
    const char    *name;
    CgiEnvironment settings;
    const char    *location;
};

void PrintTo(const SchemeCase &c, std::ostream *out) { *out << c.name; }

class RedirectSchemes : public Gateway, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(RedirectSchemes, KeepTheRequestsScheme)
{
    put("/img/logo.gif", "GIF89a");
    GatewayResult r = get("/img/logo.gif", "to88592.exe", GetParam().settings);
    EXPECT_EQ(r.output, std::string("Status: 301 Moved permanently\nLocation: ") + GetParam().location +
                            "/img/logo.gif\n\n");
}

// The port is the server's own in every case and stays in the address under https too. An IPv6
// address needs brackets, or its colons could not be told from the one before the port.
INSTANTIATE_TEST_SUITE_P(Cases, RedirectSchemes, ::testing::Values(
    SchemeCase{"plain http", {}, "http://localhost:8080"},
    SchemeCase{"HTTPS on", {{"HTTPS", "on"}}, "https://localhost:8080"},
    SchemeCase{"HTTPS off", {{"HTTPS", "off"}}, "http://localhost:8080"},
    SchemeCase{"REQUEST_SCHEME https", {{"REQUEST_SCHEME", "https"}}, "https://localhost:8080"},
    SchemeCase{"REQUEST_SCHEME http", {{"REQUEST_SCHEME", "http"}}, "http://localhost:8080"},
    SchemeCase{"an IPv6 server name", {{"SERVER_NAME", "::1"}, {"HTTPS", "on"}}, "https://[::1]:8080"}));

TEST_F(Gateway, AHugeQueryAndPathStillGiveCompleteLinks)
{
    put("/a.html", "<!--BAR-->\n");
    // Both values stay below the 128 KB that Linux allows for one environment string. Each link
    // carries 61447 bytes of path, a "?" and 102400 of query, so the eight links come to about 1.3
    // MB.
    std::string query(100 * 1024, 'q');
    std::string path = "/a.html" + std::string(60 * 1024, '/');
    GatewayResult r = get("/a.html", "to88592.exe",
                          {{"QUERY_STRING", query}, {"PATH_INFO", path}, {"PATH_TRANSLATED", root + "/a.html"}});
    EXPECT_EQ(r.status, 0);
    // EXPECT_TRUE with the size, rather than EXPECT_EQ, keeps a failure from printing two texts of
    // over a megabyte.
    EXPECT_TRUE(r.output == "Content-Type: text/html\n\n" + bar_for(path + "?" + query) + "\n")
        << r.output.size();
}

TEST_F(Gateway, AnEncodedLineFeedInThePathAddsNoHeaderLine)
{
    // No such file is put in place, yet the answer is a redirect and not "Not Found". Each line
    // feed must become %0A and the space %20, so that the whole path stays within the one Location
    // line.
    GatewayResult r = get("/x\nSet-Cookie: a=1\n.gif");
    EXPECT_EQ(r.output, "Status: 301 Moved permanently\n"
                        "Location: http://localhost:8080/x%0ASet-Cookie:%20a=1%0A.gif\n\n");
}

}  // namespace
