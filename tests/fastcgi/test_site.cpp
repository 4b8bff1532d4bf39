/*
 * Builds the temporary document tree a test serves from and works out the answer its requests
 * should get. A site is filled on construction and removed on destruction; request() describes one
 * request against that tree as CGI variables. fastcgi_reference() takes such variables, trims
 * them, and runs the program afresh, so its result holds nothing left over from an earlier
 * request.
 */
#include "fastcgi/test_site.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "support/run_command.h"

namespace fs = std::filesystem;

TestSite::TestSite()
{
    // mkdtemp writes the final name over the six X's, so this must be a writable array. The folder
    // starts with mode 0700, closed to other accounts until the permissions call below.
    char name[] = "/tmp/tessaline-fastcgi-site-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    root = name;
    // The program may serve as an account of its own: everything is readable.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The target already exists, so the contents of SAMPLE_DIR land directly in root, not in a
    // subfolder.
    fs::copy(SAMPLE_DIR, root, fs::copy_options::recursive);
    put("/bardef.html", "<!--BARDEF ALWAYS SHORT WHICH E NOTITLE NOBACK SEP=||-->\n<P>\x8A\x9E\xE8</P>\n");
    put("/nocode.html", "<P>\x8A</P>\n<!--NOCODE-->\n<P>\x8A\x9E\xE8 __CHARSET__</P>\n");
    put("/mycharset.html", "<!--MYCHARSET=88592-->\n<P>\xA9\xB9\xE8</P>\n");
    put("/sep.html", "<!--BAR SEP=" + std::string(300, '#') + " LONG-->\n<P>\xE8</P>\n");
    put("/legacy.html", "<HTML><HEAD><META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=iso-8859-2'>\n"
                        "<TITLE>\xA9\xBB</TITLE></HEAD><BODY><FORM ACTION=/cgi-bin/echo>\n"
                        "<A HREF=\"/slovensky/\">\xE8</A></FORM></BODY></HTML>\n");
    // Lines of 35 to 38 bytes, about 150 KB in all.
    std::string big;
    for (int i = 0; i < 4000; ++i)
        big += "<P>\x8A\x9E\xE8\xF8 " + std::to_string(i) + " __CHARSET__ <!--x--></P>\n";
    put("/big.html", big);
    // The link resolves in whichever process opens it; reading starts at address 0, which is not
    // mapped, so it fails.
    fs::create_symlink("/proc/self/mem", root + "/unreadable.html");
    fs::create_symlink(root + "/nowhere.html", root + "/dangling.html");
}

TestSite::~TestSite()
{
    // Links are removed themselves, not followed.
    fs::remove_all(root);
}

// The path must begin with a slash, because it is appended to root as it stands. Missing parent
// folders are made, and an existing file is overwritten.
void TestSite::put(const std::string &path, const std::string &content) const
{
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path, std::ios::binary) << content;
}

std::string program_for(const std::string &gateway)
{
    std::string path = cgi_bin_dir() + "/" + gateway;
    return fs::exists(path) ? path : cgi_bin_dir() + "/tessaline-cgi";
}

CgiEnvironment TestSite::request(const std::string &gateway, const std::string &path,
                                 const std::string &method, const std::string &query) const
{
    CgiEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                       {"SERVER_NAME", "localhost"},
                       {"SERVER_PORT", "8080"},
                       {"SERVER_PROTOCOL", "HTTP/1.1"},
                       {"REQUEST_METHOD", method},
                       {"SCRIPT_NAME", "/cgi-bin/" + gateway},
                       {"SCRIPT_FILENAME", program_for(gateway)},
                       {"PATH_INFO", path},
                       {"PATH_TRANSLATED", root + path},
                       {"DOCUMENT_ROOT", root},
                       {"QUERY_STRING", query}};
    return env;
}

// Request text as the log writes it.
static std::string logged(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Without the cast a signed char such as 0x8A would be negative and print as ffffff8a;
        // with it the result is \x8a. A quote becomes \x22, so it cannot end the quoted field
        // early.
        auto b = static_cast<unsigned char>(c);
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", b);
        out += b < 0x20 || b > 0x7E || c == '"' || c == '\\' ? std::string(code) : std::string(1, c);
    }
    return out;
}

GatewayResult fastcgi_reference(const std::string &gateway, CgiEnvironment env, const std::string &body)
{
    const std::set<std::string> carried_settings{
        "TESSALINE_CHARSET_LABEL",  "TESSALINE_HOME_PAGE_URL",   "TESSALINE_BAR_OPTIONS",
        "TESSALINE_CACHE_HEADERS",  "TESSALINE_SOURCE_CHARSET",  "TESSALINE_SOURCE_DECLARED",
        "TESSALINE_FORM_CHARSET",   "TESSALINE_KEEP_LINKS"};
    // erase returns the next entry, so the iterator advances exactly once either way.
    for (auto setting = env.begin(); setting != env.end();) {
        bool carried = !setting->first.starts_with("TESSALINE_") || carried_settings.count(setting->first);
        setting = carried ? std::next(setting) : env.erase(setting);
    }
    // Set after the filter, which would have dropped it.
    env["TESSALINE_LOG"] = "1";
    std::string refused_line;
    // Indexing adds an empty entry when there is none, so a missing root and an empty one are
    // treated alike. The line is built here because env is replaced below. For a name without a
    // slash, rfind gives npos, and npos + 1 is 0, which keeps the whole name.
    if (env["DOCUMENT_ROOT"].empty()) {
        std::string script = env["SCRIPT_NAME"];
        refused_line = "tessaline: \"" + logged(script.substr(script.rfind('/') + 1)) + "\" \"" +
                       logged(env["PATH_INFO"]) + "\": refused: the server names no document root\n";
    }
    CommandRun run;
    run.program = program_for(gateway);
    run.program_name = env["SCRIPT_NAME"];
    run.input = body;
    if (env["DOCUMENT_ROOT"].empty()) {
        run.program = program_for("to88592.exe");
        run.program_name = "/cgi-bin/to88592.exe";
        run.input.clear();
        env = {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", run.program_name},
               {"PATH_INFO", "/nowhere.html"}, {"PATH_TRANSLATED", "/nowhere/at/all.html"}};
    }
    run.env = env;
    CommandResult result = run_command(run);
    if (!refused_line.empty())
        result.errors = refused_line;
    return {std::move(result.output), std::move(result.errors), result.status};
}
