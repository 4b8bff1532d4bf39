// A long-lived process takes the site's settings from its own environment
// for every request that does not carry them, and logs failures on the
// request's FCGI_STDERR unless told not to.
#include <filesystem>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

const std::vector<std::string> site_settings{"TESSALINE_HOME_PAGE_URL=https://www.example.cz/\"x",
                                             "TESSALINE_BAR_OPTIONS=UTF8 WHICH E"};

// The CGI program's response with the settings in its environment.
GatewayResult cgi_with(CgiEnvironment env, const std::vector<std::string> &settings)
{
    for (const std::string &setting : settings)
        env.emplace(setting.substr(0, setting.find('=')), setting.substr(setting.find('=') + 1));
    return run_gateway(std::filesystem::path(env.at("SCRIPT_FILENAME")).filename(), env);
}

TEST(FastcgiSettings, TheProcessEnvironmentSetsTheSitesLook)
{
    TestSite site;
    FastcgiServer server;
    server.environment = site_settings;
    ASSERT_TRUE(server.start()) << server.errors();
    CgiEnvironment env = site.request("to88592.exe", "/volby.html", "GET", "a=1");
    FastcgiReply reply = fastcgi_request(server.socket, env);
    GatewayResult expected = cgi_with(env, site_settings);
    EXPECT_NE(expected.output, run_gateway("to88592.exe", env).output) << "the settings change nothing";
    EXPECT_NE(expected.output.find("HREF=https://www.example.cz/%22x>"), std::string::npos);
    EXPECT_EQ(reply.output, expected.output);

    // A request's own setting comes first.
    env["TESSALINE_BAR_OPTIONS"] = "SHORT";
    EXPECT_EQ(fastcgi_request(server.socket, env).output, cgi_with(env, site_settings).output);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

TEST(FastcgiLog, AFailureIsOneLineOnTheRequestsStandardError)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    FastcgiReply missing = fastcgi_request(server.socket, site.request("toCP1250.exe", "/chybi.html"));
    EXPECT_EQ(missing.errors, "tessaline: \"toCP1250.exe\" \"/chybi.html\": not found\n");
    FastcgiReply served = fastcgi_request(server.socket, site.request("toCP1250.exe", "/index.html"));
    EXPECT_EQ(served.errors, "");
    CgiEnvironment rootless = site.request("toKOI8CS.exe", "/index.html");
    rootless.erase("DOCUMENT_ROOT");
    EXPECT_EQ(fastcgi_request(server.socket, rootless).errors,
              "tessaline: \"toKOI8CS.exe\" \"/index.html\": refused: the server names no document root\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

// The log is the process's: a peer's request can neither silence it nor
// turn it on.
TEST(FastcgiLog, OnlyTheProcessEnvironmentTurnsItOff)
{
    TestSite site;
    CgiEnvironment quiet = site.request("toCP1250.exe", "/chybi.html");
    quiet["TESSALINE_LOG"] = "0";
    CgiEnvironment loud = site.request("toCP1250.exe", "/chybi.html");
    loud["TESSALINE_LOG"] = "1";
    const std::string line = "tessaline: \"toCP1250.exe\" \"/chybi.html\": not found\n";
    FastcgiServer logging;
    ASSERT_TRUE(logging.start()) << logging.errors();
    EXPECT_EQ(fastcgi_request(logging.socket, quiet).errors, line);
    EXPECT_EQ(logging.stop(), 0);

    FastcgiServer silent;
    silent.environment = {"TESSALINE_LOG=off"};
    ASSERT_TRUE(silent.start()) << silent.errors();
    EXPECT_EQ(fastcgi_request(silent.socket, loud).errors, "");
    EXPECT_EQ(silent.stop(), 0);
    EXPECT_EQ(silent.errors(), "");
}

}  // namespace
