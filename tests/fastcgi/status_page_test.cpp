// The status page of the built program: requests of every kind through a
// supervisor's workers, then the page of whichever worker answers counts
// them all; without --status-path its path is a gateway request like any other.
#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *status_path = "/tessaline-status";

struct StatusReply {
    std::string head;                         // the CGI header lines
    std::map<std::string, std::string> lines; // "key: value" lines of the plain page
    std::string body;
};

StatusReply ask_status(const FastcgiServer &server, const std::string &query = "", bool document_root = false)
{
    CgiEnvironment env{{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
                       {"SCRIPT_NAME", status_path},     {"QUERY_STRING", query},
                       {"SERVER_NAME", "localhost"},     {"SERVER_PORT", "8080"}};
    if (document_root)
        env["DOCUMENT_ROOT"] = "/";
    FastcgiReply reply = fastcgi_request(server.socket, env);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.errors, "");
    StatusReply status;
    std::size_t end = reply.output.find("\n\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header lines in " << reply.output;
        return status;
    }
    status.head = reply.output.substr(0, end + 1);
    status.body = reply.output.substr(end + 2);
    std::istringstream body(status.body);
    for (std::string line; std::getline(body, line);) {
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            status.lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return status;
}

unsigned long count_of(const StatusReply &status, const std::string &key)
{
    auto found = status.lines.find(key);
    EXPECT_NE(found, status.lines.end()) << "no line " << key << " in\n" << status.body;
    return found == status.lines.end() ? 0 : std::stoul(found->second);
}

unsigned long workers_of(const StatusReply &status)
{
    return count_of(status, "busy workers") + count_of(status, "idle workers");
}

// Asks for the page until it shows what done looks for, for at most 10 s.
// Each page is a round trip to the program, so the asking waits on it.
template <typename Done>
StatusReply ask_status_until(const FastcgiServer &server, Done done)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    StatusReply status = ask_status(server);
    while (!done(status) && std::chrono::steady_clock::now() < deadline)
        status = ask_status(server);
    return status;
}

// Workers take their lines as they start, a moment after the socket
// accepts: once a supervisor has forked them all, its page counts each of
// them once, and never more.
StatusReply status_once_all_workers_are_in(const FastcgiServer &server, unsigned long workers)
{
    StatusReply status = ask_status_until(server, [&](const StatusReply &page) {
        EXPECT_LE(workers_of(page), workers) << page.body;
        return workers_of(page) >= workers;
    });
    EXPECT_EQ(workers_of(status), workers) << status.body;
    return status;
}

struct Kind {
    const char    *outcome;
    const char    *gateway;  // the label it is counted under
    CgiEnvironment env;
    std::string    body;
};

std::vector<Kind> requests_of_every_kind(const TestSite &site)
{
    CgiEnvironment too_large = site.request("toCP852.exe", "/formular.html", "POST");
    too_large["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    too_large["CONTENT_LENGTH"] = "2000000";
    CgiEnvironment short_body = site.request("toUTF8.exe", "/formular.html", "POST");
    short_body["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    short_body["CONTENT_LENGTH"] = "100";
    CgiEnvironment not_modified = site.request("toMAC.exe", "/volby.html");
    not_modified["TESSALINE_CACHE_HEADERS"] = "1";
    not_modified["HTTP_IF_NONE_MATCH"] = "*";
    CgiEnvironment refused = site.request("toKOI8CS.exe", "/volby.html");
    refused.erase("DOCUMENT_ROOT");
    return {
        {"document", "to88592.exe", site.request("to88592.exe", "/volby.html"), ""},
        {"document", "toCP1250.exe", site.request("toWin.exe", "/index.html"), ""},
        {"redirect", "to88592.exe", site.request("to88592.exe", "/obrazky/vlajka.gif"), ""},
        {"not_found", "toASCII.exe", site.request("toASCII.exe", "/chybi.html"), ""},
        {"too_large", "toCP852.exe", too_large, ""},
        {"bad_code_name", "other", site.request("tonothing.exe", "/volby.html"), ""},
        {"chooser", "towhichcode.exe", site.request("towhichcode.exe", "/volby.html"), ""},
        {"not_modified", "toMAC.exe", not_modified, ""},
        {"refused", "toKOI8CS.exe", refused, ""},
        {"failed", "toUTF8.exe", short_body, "a=1&b=2"},
    };
}

TEST(FastcgiStatusPage, AnyWorkerCountsTheRequestsOfAllWorkers)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--workers", "3", "--status-path", status_path})) << server.errors();
    StatusReply before = status_once_all_workers_are_in(server, 3);

    std::map<std::string, unsigned long> outcomes, gateways;
    std::vector<Kind> kinds = requests_of_every_kind(site);
    // Rounds on connections of their own, so that every worker serves some.
    for (int round = 0; round < 4; ++round) {
        for (const Kind &kind : kinds) {
            FastcgiReply reply = fastcgi_request(server.socket, kind.env, kind.body);
            ASSERT_TRUE(reply.ended) << kind.outcome;
            ++outcomes[kind.outcome];
            ++gateways[kind.gateway];
        }
    }
    StatusReply after = ask_status(server);
    EXPECT_EQ(after.head, "Content-Type: text/plain\nCache-Control: no-store\n");
    for (const auto &[outcome, count] : outcomes)
        EXPECT_EQ(count_of(after, "outcome " + outcome), count) << outcome;
    for (const auto &[gateway, count] : gateways)
        EXPECT_EQ(count_of(after, "gateway " + gateway), count) << gateway;
    // The pages asked for so far, this one not yet among them.
    EXPECT_EQ(count_of(after, "outcome status"), count_of(before, "outcome status") + 1);
    EXPECT_EQ(count_of(after, "requests"), 4 * kinds.size() + count_of(after, "outcome status"));
    EXPECT_EQ(count_of(after, "busy workers"), 1u) << "the worker answering is busy, the others wait";
    EXPECT_EQ(count_of(after, "idle workers"), 2u);
    EXPECT_LE(count_of(after, "uptime seconds"), 600u);

    StatusReply prometheus = ask_status(server, "format=prometheus");
    EXPECT_EQ(prometheus.head, "Content-Type: text/plain; version=0.0.4\nCache-Control: no-store\n");
    std::string documents = "\ntessaline_requests_total{outcome=\"document\"} " +
                            std::to_string(outcomes["document"]) + "\n";
    EXPECT_NE(prometheus.body.find(documents), std::string::npos) << prometheus.body;
    EXPECT_NE(prometheus.body.find("\ntessaline_workers{state=\"idle\"} 2\n"), std::string::npos)
        << prometheus.body;
    EXPECT_EQ(server.stop(), 0);
}

TEST(FastcgiStatusPage, AWorkerKilledMidRequestLeavesNoLineBehind)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--workers", "2", "--status-path", status_path})) << server.errors();
    status_once_all_workers_are_in(server, 2);
    // A request whose body never ends holds its worker, busy.
    CgiEnvironment env = site.request("to88592.exe", "/formular.html", "POST");
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = "10";
    int held = connect_fastcgi(server.socket);
    ASSERT_TRUE(send_begin_request(held, false) && send_params(held, env) && send_body(held, "a=", false));
    StatusReply status =
        ask_status_until(server, [](const StatusReply &page) { return count_of(page, "busy workers") == 2; });
    ASSERT_EQ(count_of(status, "busy workers"), 2u) << "the held worker and the one answering";
    std::vector<pid_t> workers = children_of(server.pid);
    ASSERT_EQ(workers.size(), 2u);
    // Both are gone before the page is asked for again: a dying one must
    // not take the connection.
    for (pid_t worker : workers) {
        int ended = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
        ASSERT_GE(ended, 0) << "worker " << worker;
        kill(worker, SIGKILL);
        pollfd gone{ended, POLLIN, 0};
        EXPECT_EQ(poll(&gone, 1, 10000), 1) << "worker " << worker << " still there";
        close(ended);
    }
    close(held);
    // Until the supervisor has reaped a worker its line stays; then the
    // replacements take lines of their own, and the page never shows more
    // workers than there are.
    status = ask_status_until(server, [](const StatusReply &page) {
        EXPECT_LE(workers_of(page), 2u) << page.body;
        return count_of(page, "busy workers") == 1 && count_of(page, "idle workers") == 1;
    });
    EXPECT_EQ(count_of(status, "busy workers"), 1u) << status.body;
    EXPECT_EQ(count_of(status, "idle workers"), 1u) << status.body;
    EXPECT_EQ(server.stop(), 0);
}

TEST(FastcgiStatusPage, OneProcessWithoutWorkers)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--status-path", status_path})) << server.errors();
    CgiEnvironment env = site.request("toCP852.exe", "/volby.html");
    FastcgiReply reply = fastcgi_request(server.socket, env);
    EXPECT_EQ(reply.output, fastcgi_reference("toCP852.exe", env).output);
    // With a document root, the page is the same: it reads no file.
    StatusReply status = ask_status(server, "", true);
    EXPECT_EQ(count_of(status, "busy workers"), 1u);
    EXPECT_EQ(count_of(status, "idle workers"), 0u);
    EXPECT_EQ(count_of(status, "outcome document"), 1u);
    EXPECT_EQ(count_of(status, "gateway toCP852.exe"), 1u);
    EXPECT_EQ(server.stop(), 0);
}

// The page answers its path exactly as the server passes it: any other
// spelling is a request for a gateway, answered as one.
TEST(FastcgiStatusPage, OnlyItsOwnPathAndOnlyWhenAskedFor)
{
    TestSite site;
    FastcgiServer with_page, without_page;
    ASSERT_TRUE(with_page.start({"--status-path", status_path})) << with_page.errors();
    ASSERT_TRUE(without_page.start()) << without_page.errors();
    const char *near_misses[] = {"/tessaline-status/", "/tessaline-status/../tessaline-status", "/Tessaline-status",
                                 "/tessaline-status%00", "//tessaline-status", "/tessaline-statu"};
    for (const char *name : near_misses) {
        CgiEnvironment env = site.request("to88592.exe", "/volby.html");
        env["SCRIPT_NAME"] = name;
        std::string expected = fastcgi_reference("to88592.exe", env).output;
        EXPECT_EQ(fastcgi_request(with_page.socket, env).output, expected) << name;
    }
    for (bool document_root : {false, true}) {
        CgiEnvironment env = site.request("to88592.exe", "");
        env["SCRIPT_NAME"] = status_path;
        if (!document_root)
            env.erase("DOCUMENT_ROOT");
        EXPECT_EQ(fastcgi_request(without_page.socket, env).output, fastcgi_reference("to88592.exe", env).output)
            << "without --status-path, with a document root: " << document_root;
    }
    EXPECT_EQ(with_page.stop(), 0);
    EXPECT_EQ(without_page.stop(), 0);
}

}  // namespace
