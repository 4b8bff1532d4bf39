// The request loop's core in this process, on in-memory streams: what gateway
// code of one request leaves behind (a loaded capture file) is gone for the next.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi.h"
#include "fastcgi/test_site.h"
#include "request/form_data.h"
#include "request/output.h"
#include "request/request.h"

namespace {

std::string serve_in_memory(const CgiEnvironment &env, std::string_view body)
{
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    // Pointers are taken only after entries is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. The null added last marks the end of the
    // list, as in an environ array.
    std::vector<char *> params;
    for (std::string &entry : entries)
        params.push_back(entry.data());
    params.push_back(nullptr);
    std::string output;
    serve_loop_request({params.data(), read_from_memory, &body, append_to_string, &output, nullptr, nullptr});
    return output;
}

// One worker serves request after request in the same room: a request that
// changed every kind of state leaves nothing of it for the next.
TEST(FastcgiLoop, ARequestLeavesNothingInTheRoomForTheNext)
{
    TestSite site;
    auto serve_in = [](LoopRoom *room, const CgiEnvironment &env) {
        std::vector<std::string> entries;
        for (const auto &[name, value] : env)
            entries.push_back(name + "=" + value);
        std::vector<char *> params;
        for (std::string &entry : entries)
            params.push_back(entry.data());
        params.push_back(nullptr);
        std::string body, output;
        serve_loop_request({params.data(), read_from_memory, &body, append_to_string, &output, nullptr, nullptr, room});
        return output;
    };
    CgiEnvironment next = site.request("to88592.exe", "/volby.html", "GET", "x=__CHARSET__");
    // The expected answer is made with a null room, before the shared one exists, so no earlier
    // request in this test can have touched it.
    const std::string alone = serve_in(nullptr, next);
    // One room for all the pages: what any of them leaves behind stays there for the later rounds
    // as well.
    LoopRoom room;
    for (const char *page : state_pages) {
        // This request differs from the next in gateway, page, query and settings, so that a value
        // carried over has a chance to change the next answer.
        CgiEnvironment first = site.request("toUTF8.exe", std::string("/") + page, "GET", "q=1");
        first["TESSALINE_KEEP_LINKS"] = "1";
        first["TESSALINE_BAR_OPTIONS"] = "ALWAYS SHORT UTF8";
        first["TESSALINE_SOURCE_CHARSET"] = "KOI8CS";
        serve_in(&room, first);
        EXPECT_EQ(serve_in(&room, next), alone) << "after " << page;
    }
    // Ties the expected answer to a separate gateway run; without this, a mistake common to both
    // in-memory answers would pass.
    EXPECT_EQ(alone, run_gateway("to88592.exe", next).output);
}

// The request names the script; a long-lived process never shows where its
// files lie, and prints what the request named only escaped.
struct BadName {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::string script_name;
    std::string shown;  // as the page prints it
};

// Markup characters are expected as HTML entities and the line feed percent-encoded. In the quotes
// case the ampersand before y becomes &amp; while those of the new entities stay single, so
// nothing is escaped twice.
const BadName bad_names[] = {
    {"plain", "/cgi-bin/toxyz.exe", "/cgi-bin/toxyz.exe"},
    {"markup", "/cgi-bin/<img src=x onerror=document.title=1337>",
     "/cgi-bin/&lt;img src=x onerror=document.title=1337&gt;"},
    {"quotes_and_ampersand", "/cgi-bin/to\"x'&y.exe", "/cgi-bin/to&quot;x&#39;&amp;y.exe"},
    {"line_feed", "/cgi-bin/to\nX.exe", "/cgi-bin/to%0AX.exe"},
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace; otherwise
// failures would show the struct as raw bytes.
void PrintTo(const BadName &c, std::ostream *os) { *os << c.name; }

class FastcgiBadName : public ::testing::TestWithParam<BadName> {};

TEST_P(FastcgiBadName, ThePageNamesTheScriptNameEscapedAndNeverTheScriptFile)
{
    TestSite site;
    CgiEnvironment env = site.request("toxyz.exe", "/index.html");
    env["SCRIPT_NAME"] = GetParam().script_name;
    // A path under the site's folder with a word found nowhere else in the request, so either part
    // of it in the page gives the leak away.
    env["SCRIPT_FILENAME"] = site.root + "/cgi-bin/<secret>.exe";
    std::string page = serve_in_memory(env, "");
    EXPECT_TRUE(page.starts_with("Status: 404 Not Found\n")) << page;
    EXPECT_NE(page.find("Bad script name " + GetParam().shown + " - no valid code name."), std::string::npos) << page;
    EXPECT_EQ(page.find(site.root), std::string::npos) << "the page shows where the files lie";
    // The bare word is sought, without its angle brackets, so an escaped form of the file name is
    // caught too.
    EXPECT_EQ(page.find("secret"), std::string::npos);
    EXPECT_EQ(page, fastcgi_reference("toxyz.exe", env).output);
}

INSTANTIATE_TEST_SUITE_P(Names, FastcgiBadName, ::testing::ValuesIn(bad_names),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FastcgiLoop, ARequestWithoutADocumentRootIsNotFound)
{
    TestSite site;
    // The empty string sets the variable to nothing and the null pointer removes it. The list type
    // is spelled out because the two have no common type to deduce.
    for (const char *root : std::initializer_list<const char *>{"", nullptr}) {
        CgiEnvironment env = site.request("to88592.exe", "/index.html");
        if (root)
            env["DOCUMENT_ROOT"] = root;
        else
            env.erase("DOCUMENT_ROOT");
        std::string page = serve_in_memory(env, "");
        EXPECT_TRUE(page.starts_with("Status: 404 Not Found\n")) << page;
        EXPECT_EQ(page, fastcgi_reference("to88592.exe", env).output);
        // CGI serves it: the web server chose the program and its variables.
        EXPECT_TRUE(run_gateway("to88592.exe", env).output.starts_with("Content-Type: text/html"));
    }
}

// A request's own parameters may set the label, never what is read.
TEST(FastcgiLoop, ARequestsParametersCannotWidenWhatIsRead)
{
    TestSite site;
    site.put("/.skryte/stranka.html", "<P>skryte</P>\n");
    // A folder beside the site's own, so its page is outside the document root.
    char outside[] = "/tmp/tessaline-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    std::string page_outside = std::string(outside) + "/venku.html";
    std::ofstream(page_outside) << "<P>venku</P>\n";
    struct Widening {
        // Null when the case names its file by PATH_TRANSLATED instead.
        const char *path;
        const char *name;
        std::string value;
    };
    // The first case wants a hidden folder inside the root, the second a file outside it, with
    // that file's folder offered as an allowed root. Each request carries the very setting that
    // would open its file.
    const Widening widenings[] = {{"/.skryte/stranka.html", "TESSALINE_ALLOW_DOTFILES", "1"},
                                  {nullptr, "TESSALINE_DOCUMENT_ROOTS", outside}};
    for (const Widening &w : widenings) {
        CgiEnvironment env = site.request("to88592.exe", w.path ? w.path : "/venku.html");
        if (!w.path)
            env["PATH_TRANSLATED"] = page_outside;
        env[w.name] = w.value;
        std::string page = serve_in_memory(env, "");
        EXPECT_TRUE(page.starts_with("Status: 404 Not Found\n")) << w.name << ": " << page;
        // The same setting from the process's environment counts.
        EXPECT_TRUE(run_gateway("to88592.exe", env).output.starts_with("Content-Type: text/html")) << w.name;
    }
    std::filesystem::remove_all(outside);

    // The counterpart: a label setting sent the same way does take effect, so the refusals above
    // do not come from parameters being lost on the way.
    CgiEnvironment labelled = site.request("to88592.exe", "/index.html");
    labelled["TESSALINE_CHARSET_LABEL"] = "1";
    EXPECT_TRUE(serve_in_memory(labelled, "").starts_with("Content-Type: text/html; charset=ISO-8859-2\n"));
}

TEST(FastcgiLoop, ABodyLimitInTheParametersIsNotTheProcesssLimit)
{
    TestSite site;
    // 17 characters and 100 more make 117 bytes, well over the limit of 16 set below, so obeying
    // that limit would refuse the request.
    std::string body = "jmeno=Ji%F8%ED&x=" + std::string(100, 'y');
    CgiEnvironment env = site.request("to88592.exe", "/formular.html", "POST");
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    env["TESSALINE_MAX_BODY"] = "16";
    std::string page = serve_in_memory(env, body);
    EXPECT_TRUE(page.starts_with("Content-Type: text/html")) << page;
    // The same limit in a gateway's own environment does refuse the body, which proves that the
    // value is one the program understands.
    EXPECT_TRUE(run_gateway("to88592.exe", env, body).output.starts_with("Status: 413")) << "the setting shows nothing";
}

}  // namespace
