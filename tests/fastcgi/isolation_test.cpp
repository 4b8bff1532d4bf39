// One FastCGI process serves a long random sequence of different requests;
// each response must be byte for byte what a fresh CGI process sends for the
// same request (but for what a FastCGI peer may not decide), so that nothing
// of one request reaches a later one.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

constexpr int sequence_length = 300;

const std::vector<std::string> gateways{
    "toASCII.exe", "to88591.exe", "to88592.exe", "toCP1250.exe", "toKEYBCS2.exe",
    "toCP852.exe", "toKOI8CS.exe", "toMAC.exe",   "towhichcode.exe", "toxyz.exe", "tessaline-cgi"};

const std::vector<std::string> pages{
    "/index.html", "/volby.html", "/latin2.html", "/nocode.html", "/abeceda.txt", "/formular.html",
    "/slovensky/", "/slovensky", "/obrazky/vlajka.gif", "/chybi.html", "", "/bardef.html",
    "/mycharset.html", "/sep.html", "/big.html", "/unreadable.html", "/dangling.html", "/legacy.html"};

const std::vector<std::string> queries{
    "", "a=__CHARSET__", "x=%E8%9A&y=1", "kod=__CHARSET__&q=\"><B>", "slovo", "a=" + std::string(600, 'z')};

// Settings a request may carry, and ones only the process may set (which
// the request's must not change); each is absent from most requests.
const std::vector<std::pair<std::string, std::string>> settings{
    {"TESSALINE_CHARSET_LABEL", "1"}, {"TESSALINE_MAX_BODY", "16"}, {"HTTPS", "on"},
    {"TESSALINE_ALLOW_DOTFILES", "1"}, {"TESSALINE_DOCUMENT_ROOTS", "/"},
    {"TESSALINE_HOME_PAGE_URL", "http://example.cz/\"<"}, {"TESSALINE_BAR_OPTIONS", "ALWAYS UTF8 WHICH SHORT SEP=; E NOTITLE"},
    {"TESSALINE_LOG", "0"}, {"TESSALINE_CACHE_HEADERS", "1"}, {"HTTP_IF_NONE_MATCH", "*"},
    {"TESSALINE_SOURCE_CHARSET", "ISO-8859-2"}, {"TESSALINE_SOURCE_DECLARED", "1"},
    {"TESSALINE_FORM_CHARSET", "1"}, {"TESSALINE_KEEP_LINKS", "1"}};

struct Request {
    CgiEnvironment env;
    std::string    body;
    std::string    gateway;  // the name a CGI server would run
};

// Returns a reference into the list, so the list must outlive the result. The list must not be
// empty, since size() - 1 would wrap round to the largest index.
template <typename List>
const auto &pick(std::mt19937 &random, const List &list)
{
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
}

Request random_request(std::mt19937 &random, const TestSite &site)
{
    static const std::vector<std::string> methods{"GET", "GET", "GET", "POST", "POST", "HEAD", "get", ""};
    const std::string &gateway = pick(random, gateways);
    const std::string &method = pick(random, methods);
    Request request{site.request(gateway, pick(random, pages), method, pick(random, queries)), "", gateway};
    if (method == "POST") {
        request.body = "jmeno=Ji%F8%ED+%8A&x=" + std::string(random() % 3000, 'y');
        bool form = random() % 4 != 0;
        request.env["CONTENT_TYPE"] = form ? "application/x-www-form-urlencoded" : "text/plain";
        request.env["CONTENT_LENGTH"] = std::to_string(request.body.size());
    }
    for (const auto &[name, value] : settings) {
        if (random() % 5 == 0)
            request.env[name] = value;
    }
    if (random() % 6 == 0)
        request.env.erase("DOCUMENT_ROOT");
    // That page is the serving process's own memory, dated when the process
    // started: its tag is rightly another process's than the CGI program's.
    if (request.env["PATH_INFO"] == "/unreadable.html")
        request.env.erase("TESSALINE_CACHE_HEADERS");
    return request;
}

// Setting TESSALINE_SEED to the number in a failure's trace selects that seed again. A value that
// is not a number reads as 0, not as the default.
unsigned sequence_seed()
{
    const char *given = std::getenv("TESSALINE_SEED");
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20261222u;
}

TEST(FastcgiIsolation, EveryResponseInALongSequenceIsAFreshCgiResponse)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    unsigned seed = sequence_seed();
    std::mt19937 random(seed);
    int kept = -1;  // a connection the last request asked to keep, as nginx's keepalive does
    for (int i = 0; i < sequence_length; ++i) {
        Request request = random_request(random, site);
        SCOPED_TRACE("request " + std::to_string(i) + " of the sequence with TESSALINE_SEED=" +
                     std::to_string(seed) + ": " + request.env["SCRIPT_NAME"] + request.env["PATH_INFO"] +
                     "?" + request.env["QUERY_STRING"] + " " + request.env["REQUEST_METHOD"]);
        GatewayResult fresh = fastcgi_reference(request.gateway, request.env, request.body);
        bool keep = random() % 3 == 0;
        if (kept < 0)
            kept = connect_fastcgi(server.socket);
        ASSERT_GE(kept, 0);
        ASSERT_TRUE(send_begin_request(kept, keep) && send_params(kept, request.env) &&
                    send_body(kept, request.body, true));
        FastcgiReply reply = read_reply(kept);
        if (!keep) {
            ::close(kept);
            kept = -1;
        }
        ASSERT_TRUE(reply.ended);
        ASSERT_EQ(reply.output, fresh.output);
        EXPECT_EQ(reply.app_status & 0xFF, fresh.status);
        EXPECT_EQ(reply.errors, fresh.errors);
    }
    if (kept >= 0)
        ::close(kept);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

}  // namespace
