// A long-lived process takes the site's settings from its own environment
// for every request that does not carry them, and logs failures on the
// request's FCGI_STDERR unless told not to.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"
#include "support/run_command.h"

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

// Which file is a folder's page is the process's to say: the index names
// come from its environment, never from a request, and a folder named
// without its "/" is sent to the address with it, as under CGI.
TEST(FastcgiSettings, TheProcessEnvironmentNamesTheFoldersIndexFiles)
{
    TestSite site;
    const std::vector<std::string> shipped{"TESSALINE_INDEX=default.htm index.html index.htm"};
    FastcgiServer server;
    server.environment = shipped;
    ASSERT_TRUE(server.start()) << server.errors();
    CgiEnvironment top = site.request("to88592.exe", "/");
    GatewayResult expected = cgi_with(top, shipped);
    ASSERT_TRUE(expected.output.starts_with("Content-Type: text/html")) << expected.output;
    EXPECT_EQ(fastcgi_request(server.socket, top).output, expected.output);
    CgiEnvironment without_slash = site.request("to88592.exe", "/slovensky", "GET", "a=1");
    EXPECT_EQ(fastcgi_request(server.socket, without_slash).output,
              "Status: 301 Moved permanently\nLocation: http://" + without_slash.at("SERVER_NAME") + ":" +
                  without_slash.at("SERVER_PORT") + "/cgi-bin/to88592.exe/slovensky/?a=1\n\n");
    EXPECT_EQ(server.stop(), 0);

    FastcgiServer unset;
    ASSERT_TRUE(unset.start()) << unset.errors();
    top["TESSALINE_INDEX"] = "index.html";  // a request's is not taken
    FastcgiReply reply = fastcgi_request(unset.socket, top);
    EXPECT_TRUE(reply.output.starts_with("Status: 404 Not Found\n")) << reply.output;
    EXPECT_EQ(reply.errors, "tessaline: \"to88592.exe\" \"/\": not found: the folder holds none of its index files\n");
    EXPECT_EQ(unset.stop(), 0);
}

// The process's environment is read at its start: a value a setting cannot
// take ends it there, before anything is bound, with one line naming the
// setting and the value, escaped, and what the setting takes.
TEST(FastcgiSettings, AWrongValueInTheProcessEnvironmentEndsTheStart)
{
    ScratchFolder folder;
    const std::string socket = folder.path + "/s.sock";
    struct Case {
        std::string name, value, complaint;
    };
    for (const Case &c : {Case{"TESSALINE_ALLOW_DOTFILES", "yes\n", "tessaline: TESSALINE_ALLOW_DOTFILES cannot be "
                                                                     "\"yes\\x0a\": it takes on or off\n"},
                          Case{"TESSALINE_INDEX", "index.html ../x.html",
                               "tessaline: TESSALINE_INDEX cannot be \"index.html ../x.html\": it takes up to 16 "
                               "file names separated by spaces, each of at most 255 bytes, with no \"/\" and none "
                               "\".\" or \"..\"\n"},
                          Case{"TESSALINE_SOURCE_CHARSET", "latin-2",
                               "tessaline: TESSALINE_SOURCE_CHARSET cannot be \"latin-2\": it takes an encoding's "
                               "name ("}}) {
        CommandRun run = command_with({"--fastcgi", "unix:" + socket});
        run.env[c.name] = c.value;
        CommandResult result = run_command(run);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.errors.substr(0, c.complaint.size()), c.complaint) << c.name;
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
        EXPECT_FALSE(std::filesystem::exists(socket)) << c.name;
    }
}

}  // namespace
