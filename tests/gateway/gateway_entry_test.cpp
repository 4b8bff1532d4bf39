/*
 * Sends requests through the gateway fixture and checks what the script name, program name and
 * query do to the answer: which code and target encoding are chosen, what the error page shows,
 * how the query suffix is built and which defaults apply. Tests that call serve() read either the
 * returned bytes or the state left in exchange, which lasts until the next serve(). The
 * interleaving test also drives two exchanges by hand through set_up_gateway, start_document,
 * feed_document, finish_document and output_flush, in that order.
 */
#include "gateway/gateway.h"

#include "gateway/gateway_fixture.h"

#include "support/case_printing.h"
#include "gateway/bar.h"
#include "gateway/document_feed.h"
#include "request/output.h"

namespace {

using E = EncodingId;

// Serves the 64 KB program name below: 65536 copies of a four-byte entity make the 262144 bytes
// the page must show.
std::string repeat(std::string_view text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

struct ScriptCase {
    std::string      script_name;
    // Checked even when no encoding matches: "/cgi-bin/toto.exe" must still leave "to" here.
    std::string_view code;
    EncodingId       target;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScriptCase.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << shown(c.script_name); }

class ScriptNames : public GatewayTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptNames, GiveTheCodeBetweenToAndExeOfTheLastComponent)
{
    script_name = GetParam().script_name;
    std::string response = serve();
    EXPECT_EQ(exchange->x.gateway.script_code, GetParam().code);
    EXPECT_EQ(exchange->x.gateway.target_encoding, GetParam().target);
    // The error page and a missing target go together: E::none without the page fails, and so does
    // the page beside a real encoding.
    bool bad = GetParam().target == E::none;
    EXPECT_EQ(response.find("Tessaline: Bad code name") != std::string::npos, bad) << response;
}

// One leading "to" is dropped, so "toto.exe" gives "to", while "photo88592.exe" keeps "photo88592"
// and still selects ISO 8859-2. Case matters: "TO88592.EXE" stays whole as the code. Text after
// ".exe" is ignored, as in "to88592.exe.old", and with two candidates the last path component
// wins, so "/to88592.exe/toil2.exe" gives "il2".
INSTANTIATE_TEST_SUITE_P(Cases, ScriptNames, ::testing::Values(
    ScriptCase{"/cgi-bin/to88592.exe", "88592", E::iso8859_2},
    ScriptCase{"/cgi-bin/88592.exe", "88592", E::iso8859_2},
    ScriptCase{"/cgi-bin/photo88592.exe", "photo88592", E::iso8859_2},
    ScriptCase{"/cgi-bin/TO88592.EXE", "TO88592.EXE", E::iso8859_2},
    ScriptCase{"/cgi-bin/toto.exe", "to", E::none},
    ScriptCase{"to88592.exe.old", "88592", E::iso8859_2},
    ScriptCase{"", "", E::none},
    ScriptCase{"/to88592.exe/toil2.exe", "il2", E::iso8859_2},
    ScriptCase{"/cgi-bin/tocp1250.exe", "cp1250", E::cp1250},
    ScriptCase{"/cgi-bin/toKEYBCS2.exe", "KEYBCS2", E::kamenicky}));

TEST_F(GatewayTest, ABadCodeNameGetsTheErrorPageNamingTheProgram)
{
    script_name = "/cgi-bin/toxyz.exe";
    // The code is rejected because of script_name, but the page prints program; giving them
    // different forms shows which one was used.
    program = "C:\\web\\cgi-bin\\toxyz.exe";
    EXPECT_EQ(serve(),
              "Status: 404 Not Found\n"
              "Content-type: text/html\n"
              "\n"
              "<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\n"
              "Bad script name C:\\web\\cgi-bin\\toxyz.exe - no valid code name.\n");
}

struct ProgramCase {
    std::string program;  // the name the page is given for the program
    std::string shown;    // what the page shows of it
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << shown(c.program); }

class HostileProgramNames : public GatewayTest, public ::testing::WithParamInterface<ProgramCase> {};

// A long-lived server names the program by the request's script name, so
// whatever the request sent must reach the page as text, never as markup.
TEST_P(HostileProgramNames, AreShownOnTheBadCodeNamePageAsText)
{
    script_name = GetParam().program;
    program = GetParam().program;
    EXPECT_EQ(serve(), "Status: 404 Not Found\nContent-type: text/html\n\n"
                       "<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\n"
                       "Bad script name " + GetParam().shown + " - no valid code name.\n");
}

// An ampersand is escaped even where it already begins an entity. Control bytes become percent
// escapes, CR LF giving %0D%0A, while bytes such as 0xF8 pass unchanged. The last case grows
// fourfold and must arrive whole.
INSTANTIATE_TEST_SUITE_P(Cases, HostileProgramNames, ::testing::Values(
    ProgramCase{"/cgi-bin/<img src=x onerror=document.title=1337>",
                "/cgi-bin/&lt;img src=x onerror=document.title=1337&gt;"},
    ProgramCase{"/cgi-bin/\"'&amp;.exe", "/cgi-bin/&quot;&#39;&amp;amp;.exe"},
    ProgramCase{"/cgi-bin/a\r\nb\x01\x7f\t.exe", "/cgi-bin/a%0D%0Ab%01%7F%09.exe"},
    ProgramCase{"/cgi-bin/p\xf8\xedli\x9a.exe", "/cgi-bin/p\xf8\xedli\x9a.exe"},
    ProgramCase{std::string(64 * 1024, '<'), repeat("&lt;", 64 * 1024)}));

// Every other page the gateway makes leaves the same hostile request text inert.
TEST_F(GatewayTest, NoPageCarriesRequestTextAsMarkup)
{
    const std::string tag = "<img src=x onerror=alert(1)>";
    put("/page.html", "<!--BAR WHICH UTF8-->\n");
    struct Request {
        std::string script, path, query;
    };
    for (const Request &request : {Request{"/cgi-bin/towhichcode.exe/" + tag, "/" + tag, tag},
                                   Request{"/cgi-bin/to88592.exe", "/missing" + tag + ".html", tag},
                                   Request{"/cgi-bin/to88592.exe", "/a" + tag + ".gif", tag},
                                   Request{"/" + tag + "/to88592.exe", "/page.html", tag},
                                   Request{"/cgi-bin/to" + tag + ".exe", "/page.html", tag}}) {
        script_name = request.script;
        program = request.script;
        path_info = request.path;
        query_string = request.query;
        // The .gif and "/missing" paths are never written to disk, so those two requests name
        // absent documents. The other three are pointed at the page with the bar, whatever their
        // path_info says.
        path_translated = root + (request.path.ends_with(".gif") || request.path.starts_with("/missing")
                                      ? request.path : "/page.html");
        std::string response = serve();
        EXPECT_EQ(response.find("<img"), std::string::npos) << response;
    }
}

// A server that interleaves requests feeds each through its own exchange:
// two documents fed in turns, a buffer at a time, come out as each does alone.
TEST_F(GatewayTest, ExchangesFedInTurnsKeepNothingOfEachOther)
{
    // The two documents change different state: the first declares its own charset and contains
    // NOCODE, the second sets bar options. Anything shared between exchanges would show in the
    // other's output.
    const std::string first = "<!--MYCHARSET=88592-->\n<p>\xb9</p>\n<!--NOCODE-->\n\x9a\n" + std::string(3000, 'a') +
                              "\n<!--BAR-->\n";
    const std::string second = "<p>\x9a __CHARSET__</p>\n<!--BARDEF SHORT ALWAYS-->\n" + std::string(5000, 'b') + "\n";
    // Gives the reference body from a separate serve(); body_of checks the header and cuts it off,
    // so what is compared later is the body alone.
    auto alone = [&](const std::string &content, const std::string &script, const std::string &header) {
        script_name = script;
        expected_header = header;
        return body_of(content, "/alone.html");
    };
    const std::string first_alone =
        alone(first, "/cgi-bin/toUTF8.exe", "Content-Type: text/html; charset=UTF-8\n\n");
    const std::string second_alone = alone(second, "/cgi-bin/toKOI8CS.exe", "Content-Type: text/html\n\n");

    TestExchange a, b;
    const std::string utf8 = "/cgi-bin/toUTF8.exe", koi8 = "/cgi-bin/toKOI8CS.exe";
    // ASSERT_TRUE returns from the enclosing function, which must therefore return void, as this
    // lambda does.
    auto set_up = [&](TestExchange &t, const std::string &script) {
        t.x.request.script_name = script;
        t.x.request.path_info = "/page.html";
        t.x.request.request_method = "GET";
        ASSERT_TRUE(set_up_gateway(t.x));
        start_document(t.x);
    };
    set_up(a, utf8);
    set_up(b, koi8);
    // Seven-byte pieces cut through the markers: the 22-byte MYCHARSET comment at the start of the
    // first document reaches the feed in four pieces.
    for (std::size_t at = 0; at < std::max(first.size(), second.size()); at += 7) {
        // The first document has 3060 bytes, so its last piece, at 3059, is one byte long. Without
        // this test the next substr, at 3066, would throw while the second document is still being
        // fed.
        if (at < first.size())
            feed_document(a.x, std::string_view(first).substr(at, 7));
        if (at < second.size())
            feed_document(b.x, std::string_view(second).substr(at, 7));
    }
    for (TestExchange *t : {&a, &b}) {
        finish_document(t->x);
        output_flush(t->x.out);
    }
    // The reference runs used "/alone.html" and the interleaved ones "/page.html", so the path is
    // rewritten before comparing. The search resumes after each replacement and does not scan it
    // again.
    auto bars_named = [](std::string text, std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    EXPECT_EQ(a.response, bars_named(first_alone, "/alone.html", "/page.html"));
    EXPECT_EQ(b.response, bars_named(second_alone, "/alone.html", "/page.html"));
}

struct QueryCase {
    std::string query;
    std::string suffix;
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << shown(c.query); }

class QuerySuffix : public GatewayTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QuerySuffix, CarriesTheQueryWithItsPlaceholderFilledInAndConverted)
{
    query_string = GetParam().query;
    serve();
    EXPECT_EQ(exchange->x.gateway.query_suffix, GetParam().suffix);
}

// The default script name supplies 88592 for each upper-case placeholder, even two in a row; the
// lower-case form is left alone. A raw 0x9A is converted to 0xB9, but the escape %9A stays as
// written. An empty query gives an empty suffix, without the "?".
INSTANTIATE_TEST_SUITE_P(Cases, QuerySuffix, ::testing::Values(
    QueryCase{"cs=__CHARSET__&q=1", "?cs=88592&q=1"},
    QueryCase{"a=__CHARSET____CHARSET__", "?a=8859288592"},
    QueryCase{"cs=__charset__", "?cs=__charset__"},
    QueryCase{"q=\x9a", "?q=\xb9"},
    QueryCase{"q=%9A+x", "?q=%9A+x"},
    QueryCase{"", ""}));

TEST_F(GatewayTest, AQueryFarLongerThanAPieceIsCarriedWhole)
{
    std::string query;
    // Each round adds 19 bytes, so the loop stops after 5390 rounds at 102410 bytes.
    while (query.size() < 100 * 1024)
        query += "cs=__CHARSET__&\x9a=1&";
    query_string = query;
    serve();
    std::string expected = "?" + query;
    std::size_t at;
    // Restarting from the front still ends, because "88592" cannot form a new placeholder. Each
    // 11-byte placeholder shrinks to 5 bytes, leaving 70071 with the "?".
    while ((at = expected.find("__CHARSET__")) != std::string::npos)
        expected.replace(at, 11, "88592");
    for (char &c : expected)
        if (c == '\x9a')
            c = '\xb9';
    EXPECT_EQ(exchange->x.gateway.query_suffix, expected);
}

TEST_F(GatewayTest, StartsWithDefaultOptionsAndConversionOn)
{
    put("/page.html", "x\n");
    serve();
    // No source charset is set in the fixture, so this is the built-in default.
    EXPECT_EQ(exchange->x.gateway.source_encoding, E::cp1250);
    EXPECT_EQ(exchange->x.gateway.link_path, "/page.html");
    EXPECT_EQ(exchange->x.gateway.script_path, "/cgi-bin/to88592.exe");
    EXPECT_TRUE(exchange->x.gateway.convert_enabled);
    EXPECT_EQ(exchange->x.bar.separator, "=");
    EXPECT_TRUE(exchange->x.bar.long_labels);
}

}  // namespace
