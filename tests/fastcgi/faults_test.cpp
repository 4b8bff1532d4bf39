// Faults a FastCGI process meets: a client or server that goes away or
// breaks off, a short body, a page that cannot be read. After each the same
// process serves the next request exactly as a fresh CGI process would.
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

struct Fault {
    const char *name;
    // Does the damage; may check what the program sent back.
    std::function<void(const FastcgiServer &, TestSite &)> inflict;
    // What the process writes to its own standard error: the line for a
    // response that could not reach the server.
    const char *process_log = "";
};

// The length is what the request announces, not what is sent, so a case can promise more than it
// delivers.
CgiEnvironment post(const TestSite &site, std::size_t length)
{
    CgiEnvironment env = site.request("to88592.exe", "/formular.html", "POST");
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(length);
    return env;
}

// The reply is a fresh CGI process's response; its FCGI_STDERR, the lines
// that process writes when asked to log (FastCGI logs unless told not to).
void expect_fresh_cgi_reply(const FastcgiReply &reply, const CgiEnvironment &env, const std::string &body = "")
{
    CgiEnvironment logged = env;
    logged.emplace("TESSALINE_LOG", "1");
    GatewayResult fresh = run_gateway(std::filesystem::path(env.at("SCRIPT_FILENAME")).filename(), logged, body);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, fresh.output);
    EXPECT_EQ(reply.errors, fresh.errors);
    EXPECT_EQ(reply.app_status & 0xFF, fresh.status);
}

const Fault faults[] = {
    {"client_gone_mid_response", [](const FastcgiServer &server, TestSite &site) {
         std::string line = "<P>\x8A\x9E\xE8\xF8 <!--BAR--> __CHARSET__</P>\n";
         std::string page;
         while (page.size() < 8 * 1024 * 1024)
             page += line;
         site.put("/huge.html", page);
         int fd = connect_fastcgi(server.socket);
         ASSERT_TRUE(send_begin_request(fd, false) &&
                     send_params(fd, site.request("toCP852.exe", "/huge.html")) && send_body(fd, "", true));
         char some[4096];
         ASSERT_GT(read(fd, some, sizeof some), 0);
         close(fd);  // with megabytes of the response still to come
     }, "tessaline: \"toCP852.exe\" \"/huge.html\": write failed\n"},
    {"request_aborted_by_the_server", [](const FastcgiServer &server, TestSite &site) {
         int fd = connect_fastcgi(server.socket);
         ASSERT_TRUE(send_begin_request(fd, true) && send_params(fd, post(site, 100)) &&
                     send_body(fd, "a=1&b=", false) && send_abort_request(fd));
         read_reply(fd);
         close(fd);
     }},
    {"post_shorter_than_content_length", [](const FastcgiServer &server, TestSite &site) {
         CgiEnvironment env = post(site, 100);
         FastcgiReply reply = fastcgi_request(server.socket, env, "a=1&b=2");
         expect_fresh_cgi_reply(reply, env, "a=1&b=2");
         EXPECT_EQ(reply.output, "");
     }},
    {"connection_closed_inside_the_parameters", [](const FastcgiServer &server, TestSite &) {
         int fd = connect_fastcgi(server.socket);
         ASSERT_TRUE(send_begin_request(fd, false));
         ASSERT_EQ(write(fd, "\1\4\0\1\0\x40\0\0SCRIPT", 14), 14);
         close(fd);
     }},
    {"bytes_that_are_no_records", [](const FastcgiServer &server, TestSite &) {
         int fd = connect_fastcgi(server.socket);
         std::string junk(5000, '\xFF');
         ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
         read_reply(fd);
         close(fd);
     }},
    {"document_that_cannot_be_read", [](const FastcgiServer &server, TestSite &site) {
         CgiEnvironment env = site.request("toMAC.exe", "/unreadable.html");
         expect_fresh_cgi_reply(fastcgi_request(server.socket, env), env);
     }},
    {"kept_connection_with_a_large_unread_body", [](const FastcgiServer &server, TestSite &site) {
         // Past the drained limit the connection is closed after the response.
         std::string body(3 * 1024 * 1024, 'x');
         CgiEnvironment env = site.request("toKOI8CS.exe", "/index.html", "POST");
         env["CONTENT_TYPE"] = "text/plain";
         env["CONTENT_LENGTH"] = std::to_string(body.size());
         int fd = connect_fastcgi(server.socket);
         ASSERT_TRUE(send_begin_request(fd, true) && send_params(fd, env));
         std::thread feeder([&] { send_body(fd, body, true); });
         FastcgiReply reply = read_reply(fd);
         feeder.join();
         pollfd closed{fd, POLLIN, 0};
         char next;
         EXPECT_TRUE(poll(&closed, 1, 5000) == 1 && read(fd, &next, 1) <= 0) << "the connection is still open";
         close(fd);
         expect_fresh_cgi_reply(reply, env, body);
     }},
};

void PrintTo(const Fault &c, std::ostream *os) { *os << c.name; }

class FastcgiFault : public ::testing::TestWithParam<Fault> {};

TEST_P(FastcgiFault, TheProcessServesTheNextRequestAsAFreshCgiProcess)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    pid_t pid = server.pid;
    GetParam().inflict(server, site);
    for (const char *page : {"/index.html", "/volby.html"}) {
        CgiEnvironment env = site.request("to88592.exe", page, "GET", "a=__CHARSET__");
        expect_fresh_cgi_reply(fastcgi_request(server.socket, env), env);
    }
    EXPECT_EQ(server.pid, pid);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), GetParam().process_log);
}

INSTANTIATE_TEST_SUITE_P(Faults, FastcgiFault, ::testing::ValuesIn(faults),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
