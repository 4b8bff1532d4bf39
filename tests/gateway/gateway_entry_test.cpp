/*
 * Sends whole requests through serve() and then checks what they leave in the globals gateway and
 * bar_options, or the response itself. Each check reads the state of the request served last, so
 * serve() has to come before it. The cases cover how the script name selects the target encoding,
 * how the query is carried into links, and the state a request starts from.
 */
#include "gateway/gateway.h"

#include "gateway/gateway_fixture.h"

#include "support/case_printing.h"

namespace {

using E = EncodingId;

struct ScriptCase {
    std::string      script_name;
    std::string_view code;
    EncodingId       target;
};

void PrintTo(const ScriptCase &c, std::ostream *os) { *os << shown(c.script_name); }

class ScriptNames : public GatewayTest, public ::testing::WithParamInterface<ScriptCase> {};

// No page is stored, so a good name need not give one; the response is only searched for the error
// title, which must appear exactly when the target is none.
TEST_P(ScriptNames, GiveTheCodeBetweenToAndExeOfTheLastComponent)
{
    script_name = GetParam().script_name;
    std::string response = serve();
    EXPECT_EQ(gateway.script_code, GetParam().code);
    EXPECT_EQ(gateway.target_encoding, GetParam().target);
    bool bad = GetParam().target == E::none;
    EXPECT_EQ(response.find("Tessaline: Bad code name") != std::string::npos, bad) << response;
}

// Only a leading lower-case "to" is dropped, and only once: "toto" leaves "to", and "photo88592"
// stays whole. The encoding is still found inside a longer code, as in "TO88592.EXE".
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

// The page names argv[0] in full, not script_name, and the exit code is still 0, which serve()
// checks.
TEST_F(GatewayTest, ABadCodeNameGetsTheErrorPageNamingTheProgram)
{
    script_name = "/cgi-bin/toxyz.exe";
    program = "C:\\web\\cgi-bin\\toxyz.exe";
    EXPECT_EQ(serve(),
              "Content-type: text/html\n"
              "\n"
              "<HTML><BODY><H3>Tessaline: Bad code name</H3></BODY></HTML>\n"
              "Bad script name C:\\web\\cgi-bin\\toxyz.exe - no valid code name.\n");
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
    EXPECT_EQ(gateway.query_suffix, GetParam().suffix);
}

// The placeholder becomes the script's code and is matched in exact case. The raw byte 9A is
// converted to B9, but the escape %9A passes through undecoded. An empty query gives no "?".
INSTANTIATE_TEST_SUITE_P(Cases, QuerySuffix, ::testing::Values(
    QueryCase{"cs=__CHARSET__&q=1", "?cs=88592&q=1"},
    QueryCase{"a=__CHARSET____CHARSET__", "?a=8859288592"},
    QueryCase{"cs=__charset__", "?cs=__charset__"},
    QueryCase{"q=\x9a", "?q=\xb9"},
    QueryCase{"q=%9A+x", "?q=%9A+x"},
    QueryCase{"", ""}));

TEST_F(GatewayTest, AQueryFarLongerThanAPieceIsCarriedWhole)
{
    // The repeated unit is 19 bytes, which does not divide 511, so cuts at the piece length would
    // fall inside some placeholders.
    std::string query;
    while (query.size() < 100 * 1024)
        query += "cs=__CHARSET__&\x9a=1&";
    query_string = query;
    serve();
    std::string expected = "?" + query;
    std::size_t at;
    while ((at = expected.find("__CHARSET__")) != std::string::npos)
        expected.replace(at, 11, "88592");
    for (char &c : expected)
        if (c == '\x9a')
            c = '\xb9';
    EXPECT_EQ(gateway.query_suffix, expected);
}

TEST_F(GatewayTest, StartsWithDefaultOptionsAndConversionOn)
{
    // The page holds no directive, so the values read afterwards are still the starting ones.
    put("/page.html", "x\n");
    serve();
    EXPECT_EQ(gateway.source_encoding, E::cp1250);
    EXPECT_EQ(gateway.link_path, "/page.html");
    EXPECT_EQ(gateway.script_path, "/cgi-bin/to88592.exe");
    EXPECT_EQ(gateway.convert_enabled, 1);
    EXPECT_EQ(bar_options.separator, "=");
    EXPECT_EQ(bar_options.long_labels, 1);
}

}  // namespace
