// The request loop's core in this process, on in-memory streams: what gateway
// code of one request leaves behind (a loaded capture file) is gone for the next.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi.h"
#include "fastcgi/test_site.h"
#include "request/capture_file.h"
#include "request/form_data.h"
#include "request/output.h"
#include "request/request.h"

namespace {

// Serves one request without a process or a socket: the environment becomes a null-terminated
// array of NAME=value strings, as in envp, and what the request writes is collected in a string.
std::string serve_in_memory(const CgiEnvironment &env, std::string_view body)
{
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    // Pointers are taken only when all entries exist, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    std::vector<char *> params;
    for (std::string &entry : entries)
        params.push_back(entry.data());
    params.push_back(nullptr);
    std::string output;
    serve_loop_request({params.data(), read_from_memory, &body, append_to_string, &output});
    return output;
}

TEST(FastcgiLoop, ACaptureLoadedByOneRequestLeavesNothingInTheNext)
{
    TestSite site;
    init_hex_digit_values();
    std::string capture = site.root + "/capture.bin";
    // Script, path and query all differ from those of the request served below, so a value left
    // over from the capture would show in the comparison.
    request_env = {};
    request_env.script_name = "/cgi-bin/toMAC.exe";
    request_env.path_translated = "/nowhere/else.html";
    request_env.query_string = "from=the+capture";
    ASSERT_EQ(parse_form_data("a=1&b=2", 7), 0);
    ASSERT_EQ(save_capture_file(capture.c_str()), CaptureResult::capture_ok);
    // Frees the state just saved, so that what is in memory afterwards comes from loading the
    // file.
    release_request();

    // Gateway code of an earlier request replayed the capture and returned.
    ASSERT_EQ(load_capture_file(capture.c_str()), CaptureResult::capture_ok);
    ASSERT_TRUE(env_restored);

    CgiEnvironment env = site.request("to88592.exe", "/volby.html", "GET", "x=__CHARSET__");
    EXPECT_EQ(serve_in_memory(env, ""), run_gateway("to88592.exe", env).output);
    EXPECT_FALSE(env_restored);
    EXPECT_EQ(form_fields.first, nullptr);
    EXPECT_EQ(request_params, nullptr);
}

// With no program called toxyz.exe, program_for puts the path of tessaline into SCRIPT_FILENAME.
// The page has to quote that path, and the CGI run must use the same program to match.
TEST(FastcgiLoop, TheBadNamePageNamesTheScriptFileAsUnderCgi)
{
    TestSite site;
    CgiEnvironment env = site.request("toxyz.exe", "/index.html");
    std::string page = serve_in_memory(env, "");
    EXPECT_NE(page.find("Bad script name " + env["SCRIPT_FILENAME"] + " - no valid code name."), std::string::npos);
    EXPECT_EQ(page, run_gateway("tessaline", env).output);
}

}  // namespace
