// One process holds many connections and serves whichever has a request: a
// kept connection idle between requests holds nothing, survives past the
// request timeout until the idle timeout, and at the limit of connections
// the one idle longest makes room. And the addresses it listens on.
#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi.h"
#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"
#include "support/run_command.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request on a connection that stays open: the page, or "" when none came.
std::string ask_on(int fd, const CgiEnvironment &env)
{
    if (!send_begin_request(fd, true) || !send_params(fd, env) || !send_body(fd, "", true))
        return "";
    FastcgiReply reply = read_reply(fd);
    return reply.ended ? reply.output : "";
}

// True when the program has closed the connection (or does within `limit`).
bool closed_by_the_program(int fd, std::chrono::milliseconds limit = 0ms)
{
    pollfd ready{fd, POLLIN, 0};
    char byte;
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// As many descriptors as the test and the program need for `connections`.
void allow_descriptors(std::size_t connections)
{
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    rlim_t wanted = connections + 256;
    if (files.rlim_cur < wanted && files.rlim_max >= wanted) {
        files.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    if (files.rlim_cur < wanted)
        GTEST_SKIP() << "needs " << wanted << " descriptors, the limit is " << files.rlim_cur;
}

TEST(FastcgiConnections, OneProcessServesManyKeptConnectionsInAnyOrder)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    const std::vector<std::string> gateways{"to88592.exe", "toCP1250.exe", "toKOI8CS.exe", "toUTF8.exe"};
    std::vector<int> kept;
    for (int i = 0; i < 40; ++i) {
        kept.push_back(server.connect());
        ASSERT_GE(kept.back(), 0);
    }
    // Each connection is asked once in the order they came, then in a
    // shuffled order, several times: with one process, a connection that
    // held it between requests would leave every other unanswered.
    std::mt19937 random(7);
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i : order) {
            const std::string &gateway = gateways[(i + round) % gateways.size()];
            CgiEnvironment env = site.request(gateway, "/volby.html", "GET", "r=" + std::to_string(round));
            ASSERT_EQ(ask_on(kept[i], env), run_gateway(gateway, env).output) << "connection " << i << ", round " << round;
        }
        std::shuffle(order.begin(), order.end(), random);
    }
    for (int fd : kept)
        close(fd);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

TEST(FastcgiConnections, AKeptConnectionIdleLongerThanTheTimeoutStillServes)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--timeout", "1", "--idle-timeout", "4"})) << server.errors();
    CgiEnvironment env = site.request("toMAC.exe", "/index.html");
    std::string page = run_gateway("toMAC.exe", env).output;
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ask_on(fd, env), page);
    // A web server keeps its idle connections longer than a request may
    // take to arrive; the next request on one must find it open.
    EXPECT_FALSE(closed_by_the_program(fd, 2000ms)) << "closed while idle, before the idle timeout";
    EXPECT_EQ(ask_on(fd, env), page);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
}

TEST(FastcgiConnections, AtTheLimitTheConnectionIdleLongestMakesRoom)
{
    allow_descriptors(3 * max_connections);
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start()) << server.errors();
    CgiEnvironment env = site.request("to88591.exe", "/index.html");
    std::string page = run_gateway("to88591.exe", env).output;
    // Every slot taken by a kept connection, the first idle longest.
    std::vector<int> kept;
    for (std::size_t i = 0; i < max_connections; ++i) {
        kept.push_back(server.connect());
        ASSERT_GE(kept.back(), 0);
        ASSERT_EQ(ask_on(kept.back(), env), page) << "connection " << i;
    }
    for (std::size_t i = 0; i < kept.size(); ++i)
        ASSERT_FALSE(closed_by_the_program(kept[i])) << "connection " << i << " closed below the limit";
    // One more: the one idle longest is closed for it. Then far beyond the
    // limit, each new one served and the oldest closed in turn.
    for (std::size_t i = 0; i < 2 * max_connections; ++i) {
        kept.push_back(server.connect());
        ASSERT_GE(kept.back(), 0);
        ASSERT_EQ(ask_on(kept.back(), env), page) << "connection " << kept.size() - 1;
        ASSERT_TRUE(closed_by_the_program(kept[i], 5000ms)) << "connection " << i << " still open";
    }
    // The ones that were idle for less are served still.
    for (std::size_t i = 2 * max_connections; i < kept.size(); i += max_connections / 8)
        EXPECT_EQ(ask_on(kept[i], env), page) << "connection " << i;
    for (int fd : kept)
        close(fd);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

TEST(FastcgiConnections, WithEverySlotAwaitingARequestANewConnectionWaitsForTheirDeadline)
{
    allow_descriptors(max_connections);
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--timeout", "1"})) << server.errors();
    // Connections that never send anything: nothing may be closed for
    // room while it may still send its request, so the next one waits in
    // the queue until they are past their deadline.
    std::vector<int> silent;
    for (std::size_t i = 0; i < max_connections; ++i) {
        silent.push_back(server.connect());
        ASSERT_GE(silent.back(), 0);
    }
    Clock::time_point start = Clock::now();
    CgiEnvironment env = site.request("to88591.exe", "/index.html");
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask_on(fd, env), run_gateway("to88591.exe", env).output);
    Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, 500ms) << "a silent connection was closed before its deadline";
    EXPECT_LE(waited, 10s);
    for (int silent_fd : silent)
        EXPECT_TRUE(closed_by_the_program(silent_fd, 5000ms));
    for (int silent_fd : silent)
        close(silent_fd);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
}

bool loopback_ipv6()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

TEST(FastcgiAddress, AnIpv6HostInBracketsIsListenedOn)
{
    if (!loopback_ipv6())
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start_tcp({}, "::1")) << server.errors();
    CgiEnvironment env = site.request("toCP852.exe", "/volby.html");
    int fd = server.connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask_on(fd, env), run_gateway("toCP852.exe", env).output);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
}

// Values that are no address: refused with status 2 before anything is
// made, so that none becomes a socket file in the working folder.
TEST(FastcgiAddress, AValueThatIsNoAddressIsRefusedAndBecomesNoFile)
{
    struct Case {
        std::string value;
        std::string reason;  // the first line on standard error
    };
    const Case cases[] = {
        {"::1:9000", "tessaline: --fastcgi takes an IPv6 host in brackets, as [::1]:9000\n"},
        {"[::1]9000", ""}, {"[::1]:", ""}, {"localhost:9000", ""}, {"unix:fastcgi.sock", ""},
        {"fastcgi.sock", ""}, {"9000", ""}, {"[fe80::1%lo]:9000", ""},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        CommandRun run;
        run.program = "/bin/sh";
        run.args = {"-c", "cd '" + folder.path + "' && exec '" + program_path() + "' --fastcgi '" + c.value + "'"};
        CommandResult result = run_command(run);
        EXPECT_EQ(result.status, 2) << c.value;
        std::string first = result.errors.substr(0, result.errors.find('\n') + 1);
        if (!c.reason.empty()) {
            EXPECT_EQ(first, c.reason) << c.value;
        } else {
            EXPECT_TRUE(first.starts_with("tessaline: --fastcgi needs an address: unix:/path")) << c.value << ": "
                                                                                              << first;
        }
        EXPECT_EQ(folder_names(folder.path), std::vector<std::string>{}) << c.value;
    }
}

}  // namespace
