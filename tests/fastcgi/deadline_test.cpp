// The loop's deadlines: a connection whose request does not arrive within
// the timeout (silent, cut short, or trickled a byte at a time), or whose
// response stops moving, is closed after the timeout, and a kept connection
// after the idle timeout; the worker goes on to the other connections; a
// request that arrives in time and a reader that keeps taking its response
// are served whole, however long that takes.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto timeout = 1s;             // the program's --timeout
constexpr auto slack = 1s;               // what a busy machine may add to it
constexpr auto pace = 100ms;             // a trickling client's wait between bytes
constexpr auto give_up = 10s;            // a hostile client that is never cut off stops then
constexpr std::size_t huge_page_bytes = 8 * 1024 * 1024;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Waits until the program closes the connection, reading and dropping what
// it sends; false when it is still open after `limit`.
bool closed_within(int fd, Clock::duration limit)
{
    auto end = Clock::now() + limit;
    char scrap[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        if (::read(fd, scrap, sizeof scrap) <= 0)
            return true;
    }
}

// Sends the bytes one at a time, `pace` apart, until the program closes the
// connection: true when it did within `give_up`.
bool trickle_until_closed(int fd, std::string_view bytes)
{
    auto end = Clock::now() + give_up;
    for (char byte : bytes) {
        if (Clock::now() >= end || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return Clock::now() < end;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(pace).count())) == 1)
            return closed_within(fd, give_up);
    }
    return closed_within(fd, give_up);
}

CgiEnvironment form_post(const TestSite &site, std::size_t length)
{
    CgiEnvironment env = site.request("to88592.exe", "/formular.html", "POST");
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(length);
    return env;
}

// A client that holds a connection its own way: `begin` sends what comes
// first, before the other request is sent, and `hold` the rest (or waits);
// `since` is the moment the deadline counts from (the connection, unless the
// hold says otherwise). True when the program closed the connection.
struct Hold {
    const char *name;
    std::function<bool(int fd, const TestSite &site)> begin;
    std::function<bool(int fd, const TestSite &site, Clock::time_point &since)> hold;
    // A connection with part of a request in hand holds the one process; a
    // silent or idle one holds nothing, and is closed at its own deadline.
    bool holds_worker;
    Clock::duration deadline = timeout;
    // What the process writes to its own standard error: the line for a
    // response it gave up on.
    const char *process_log = "";
};

constexpr auto idle_timeout = 2s;  // the program's --idle-timeout

bool nothing_first(int, const TestSite &)
{
    return true;
}

const Hold holds[] = {
    {"silent_connection", nothing_first, [](int fd, const TestSite &, Clock::time_point &) {
         return closed_within(fd, give_up);
     }, false},
    {"begin_record_only", [](int fd, const TestSite &) { return send_begin_request(fd, false); },
     [](int fd, const TestSite &, Clock::time_point &) { return closed_within(fd, give_up); }, true},
    {"parameters_cut_short", [](int fd, const TestSite &site) {
         std::string params = params_records(site.request("toCP1250.exe", "/index.html"));
         std::string half = begin_request_record(false) + params.substr(0, params.size() / 2);
         return ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(half.size());
     }, [](int fd, const TestSite &, Clock::time_point &) { return closed_within(fd, give_up); }, true},
    {"parameters_trickled", [](int fd, const TestSite &) { return ::send(fd, "\1", 1, MSG_NOSIGNAL) == 1; },
     [](int fd, const TestSite &site, Clock::time_point &) {
         std::string records = begin_request_record(false) +
                               params_records(site.request("toCP1250.exe", "/index.html"));
         return trickle_until_closed(fd, std::string_view(records).substr(1));
     }, true},
    {"form_body_trickled", [](int fd, const TestSite &site) {
         return send_begin_request(fd, false) && send_params(fd, form_post(site, 5000));
     }, [](int fd, const TestSite &, Clock::time_point &) {
         return trickle_until_closed(fd, body_records(std::string(5000, 'a'), true));
     }, true},
    {"kept_connection_left_idle", [](int fd, const TestSite &site) {
         return send_begin_request(fd, true) && send_params(fd, site.request("toMAC.exe", "/index.html")) &&
                send_body(fd, "", true) && read_reply(fd).ended;
     }, [](int fd, const TestSite &, Clock::time_point &since) {
         // Idle between requests, a kept connection is closed only after
         // --idle-timeout, counted from the last response.
         since = Clock::now();
         return closed_within(fd, give_up);
     }, false, idle_timeout},
    {"response_never_read", [](int fd, const TestSite &site) {
         // Nothing is read until the program gives up on the response, which
         // shows as the other request being answered.
         return send_begin_request(fd, false) && send_params(fd, site.request("toCP852.exe", "/huge.html")) &&
                send_body(fd, "", true);
     }, [](int, const TestSite &, Clock::time_point &) { return true; }, true, timeout,
     "tessaline: \"toCP852.exe\" \"/huge.html\": write failed\n"},
};

struct Transport {
    const char *name;
    bool        tcp;
};

void PrintTo(const Hold &c, std::ostream *os) { *os << c.name; }
void PrintTo(const Transport &c, std::ostream *os) { *os << c.name; }

class FastcgiDeadline : public ::testing::TestWithParam<std::tuple<Hold, Transport>> {};

TEST_P(FastcgiDeadline, AHeldConnectionIsClosedAfterItsDeadlineAndTheNextRequestIsServed)
{
    const auto &[hold, transport] = GetParam();
    TestSite site;
    site.put("/huge.html", std::string(huge_page_bytes, '\x8A'));
    FastcgiServer server;
    std::vector<std::string> words{"--timeout", "1", "--idle-timeout", "2"};
    ASSERT_TRUE(transport.tcp ? server.start_tcp(words) : server.start(words)) << server.errors();

    int held = server.connect();
    ASSERT_GE(held, 0);
    Clock::time_point since = Clock::now();
    ASSERT_TRUE(hold.begin(held, site));
    auto closed = std::async(std::launch::async, [&] {
        bool was_closed = hold.hold(held, site, since);
        return std::make_pair(was_closed, Clock::now());
    });
    // The one process has the held connection's first bytes before these.
    Clock::time_point asked = Clock::now();
    int next = server.connect();
    ASSERT_GE(next, 0);
    CgiEnvironment env = site.request("to88592.exe", "/volby.html", "GET", "a=__CHARSET__");
    ASSERT_TRUE(send_begin_request(next, false) && send_params(next, env) && send_body(next, "", true));
    FastcgiReply reply = read_reply(next);
    Clock::time_point answered = Clock::now();
    close(next);
    auto [was_closed, closed_at] = closed.get();

    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, run_gateway("to88592.exe", env).output);
    if (hold.name == std::string_view("response_never_read")) {
        FastcgiReply cut = read_reply(held);
        EXPECT_FALSE(cut.ended) << "the response that was never read was finished";
        EXPECT_LT(cut.output.size(), huge_page_bytes);
        closed_at = answered;
    } else {
        EXPECT_TRUE(was_closed) << "the held connection is still open after " << seconds(give_up) << " s";
    }
    if (hold.holds_worker) {
        EXPECT_GE(answered, closed_at - 100ms) << "the next request was answered while the worker was held";
    } else {
        EXPECT_LE(answered - asked, slack) << "a connection that holds no request held the worker";
    }
    close(held);
    // A write that waits is woken only once much of the socket's buffer is
    // free: the timer's own signal may find room the kernel did not report
    // and set a stalled response moving once more, its last move then
    // counting from there.
    auto limit = hold.name == std::string_view("response_never_read") ? 2 * timeout + slack : hold.deadline + slack;
    EXPECT_GE(closed_at - since, hold.deadline * 9 / 10) << "closed after " << seconds(closed_at - since) << " s";
    EXPECT_LE(closed_at - since, limit) << "closed after " << seconds(closed_at - since) << " s";
    EXPECT_LE(answered - since, limit) << "answered after " << seconds(answered - since) << " s";
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), hold.process_log);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, FastcgiDeadline,
    ::testing::Combine(::testing::ValuesIn(holds), ::testing::Values(Transport{"unix", false}, Transport{"tcp", true})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A connection taken while the process was free, whose request then came
// whole while a reader that never reads held the process: its time waiting
// for the process is not its own, so its request is answered once the held
// response is given up, not dropped as late.
TEST(FastcgiDeadline, ARequestThatCameWhileTheProcessWasHeldIsServedAfter)
{
    TestSite site;
    site.put("/huge.html", std::string(huge_page_bytes, '\x8A'));
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--timeout", "1"})) << server.errors();
    int waiting = server.connect();
    ASSERT_GE(waiting, 0);
    std::this_thread::sleep_for(200ms);  // taken by the process, nothing sent yet
    int held = server.connect();
    ASSERT_GE(held, 0);
    ASSERT_TRUE(send_begin_request(held, false) && send_params(held, site.request("toCP852.exe", "/huge.html")) &&
                send_body(held, "", true));
    std::this_thread::sleep_for(200ms);  // the process writes the page no one reads
    CgiEnvironment env = site.request("to88592.exe", "/volby.html", "GET", "a=__CHARSET__");
    ASSERT_TRUE(send_begin_request(waiting, false) && send_params(waiting, env) && send_body(waiting, "", true));
    FastcgiReply reply = read_reply(waiting);
    EXPECT_TRUE(reply.ended) << "the request that waited for the process was dropped";
    EXPECT_EQ(reply.output, run_gateway("to88592.exe", env).output);
    close(waiting);
    close(held);
    EXPECT_EQ(server.stop(), 0);
}

TEST(FastcgiDeadline, ARequestTrickledInWithinTheTimeoutIsServed)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--timeout", "1"})) << server.errors();
    std::string body = "jmeno=Ji%F8%ED";
    CgiEnvironment env = form_post(site, body.size());
    std::string records = begin_request_record(false) + params_records(env) + body_records(body, true);
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    // Five pieces 100 ms apart: well inside the timeout, and nothing comes
    // back before the last.
    const std::size_t pieces = 5;
    for (std::size_t i = 0; i < pieces; ++i) {
        std::size_t from = records.size() * i / pieces, to = records.size() * (i + 1) / pieces;
        ASSERT_EQ(::send(fd, records.data() + from, to - from, MSG_NOSIGNAL), static_cast<ssize_t>(to - from));
        pollfd ready{fd, POLLIN, 0};
        if (i + 1 < pieces) {
            ASSERT_EQ(::poll(&ready, 1, 100), 0) << "the program answered or closed after piece " << i;
        }
    }
    FastcgiReply reply = read_reply(fd);
    close(fd);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, run_gateway("to88592.exe", env, body).output);
    EXPECT_EQ(server.stop(), 0);
}

TEST(FastcgiDeadline, AReaderThatKeepsTakingItsResponseGetsAllOfItPastTheTimeout)
{
    TestSite site;
    std::string line = "<P>\x8A\x9E\xE8\xF8 __CHARSET__</P>\n";
    std::string page;
    while (page.size() < 2 * 1024 * 1024)
        page += line;
    site.put("/long.html", page);
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--timeout", "1"})) << server.errors();
    CgiEnvironment env = site.request("toKOI8CS.exe", "/long.html");
    int fd = server.connect();
    ASSERT_TRUE(fd >= 0 && send_begin_request(fd, false) && send_params(fd, env) && send_body(fd, "", true));
    // 64 KiB every 50 ms: the response takes well over the timeout, and
    // never stops moving for long.
    Clock::time_point start = Clock::now();
    std::string records;
    char block[64 * 1024];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
        records.append(block, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(50ms);  // the reader's pace, not a wait for the program
    }
    Clock::duration took = Clock::now() - start;
    close(fd);
    FastcgiReply reply = reply_of(records);
    EXPECT_GT(took, timeout) << "the response did not outlast the timeout: the test shows nothing";
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, run_gateway("toKOI8CS.exe", env).output);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
