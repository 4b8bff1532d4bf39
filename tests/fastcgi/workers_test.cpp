// The process model: SIGTERM lets a request in progress finish, and with
// --workers a supervisor keeps its workers' number.
#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

using namespace std::chrono_literals;

struct ProcessModel {
    const char              *name;
    std::vector<std::string> words;  // after --fastcgi unix:SOCKET
};

void PrintTo(const ProcessModel &c, std::ostream *os) { *os << c.name; }

class FastcgiSigterm : public ::testing::TestWithParam<ProcessModel> {};

// From now on the test process adopts the processes its server leaves
// behind, so that a worker that outlives its supervisor, forked when it
// was, becomes the test's own child.
void adopt_what_the_server_leaves()
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// The test's children once its server has ended: a worker that outlived it.
std::vector<pid_t> left_behind()
{
    return children_of(getpid());
}

// Everything the program sends on the connection until it closes it.
std::string records_until_closed(int fd, std::string records = "")
{
    char block[64 * 1024];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        records.append(block, static_cast<std::size_t>(n));
    return records;
}

TEST_P(FastcgiSigterm, ARequestInProgressIsFinishedThenTheProgramExits)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start(GetParam().words)) << server.errors();
    // A body the gateway leaves unread, on a kept connection: the page comes
    // back first and the worker then waits for the rest of the body, so the
    // page's first bytes show that the request is in progress.
    std::string body = "jmeno=Ji%F8%ED&x=" + std::string(500, 'y');
    CgiEnvironment env = site.request("toCP1250.exe", "/big.html", "POST", "k=__CHARSET__");
    env["CONTENT_TYPE"] = "text/plain";
    env["CONTENT_LENGTH"] = std::to_string(body.size());

    int fd = connect_fastcgi(server.socket);
    ASSERT_TRUE(send_begin_request(fd, true) && send_params(fd, env) &&
                send_body(fd, std::string_view(body).substr(0, 100), false));
    char first[4096];
    ssize_t got = read(fd, first, sizeof first);
    ASSERT_GT(got, 0);
    kill(server.pid, SIGTERM);
    ASSERT_TRUE(send_body(fd, std::string_view(body).substr(100), true));
    // Asked to stop, the program closes the kept connection after the request.
    FastcgiReply reply = reply_of(records_until_closed(fd, std::string(first, static_cast<std::size_t>(got))));
    close(fd);

    GatewayResult fresh = run_gateway("toCP1250.exe", env, body);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, fresh.output);
    int status = 0;
    ASSERT_TRUE(exits_within(server.pid, 5000ms, status)) << "still running after the request";
    server.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(server.errors(), "");
}

TEST_P(FastcgiSigterm, ARequestThatOutlastsTheTimeoutIsCutOffAndTheProgramExits)
{
    using Clock = std::chrono::steady_clock;
    TestSite site;
    site.put("/huge.html", std::string(8 * 1024 * 1024, '\xE8'));
    FastcgiServer server;
    std::vector<std::string> words = GetParam().words;
    words.insert(words.end(), {"--timeout", "1"});
    adopt_what_the_server_leaves();
    ASSERT_TRUE(server.start(words)) << server.errors();
    std::vector<pid_t> workers = children_of(server.pid);
    int fd = connect_fastcgi(server.socket);
    ASSERT_TRUE(send_begin_request(fd, false) && send_params(fd, site.request("to88592.exe", "/huge.html")) &&
                send_body(fd, "", true));
    // A reader that takes 4 KiB every 100 ms would need minutes: the
    // response keeps moving, so only the end of SIGTERM's grace stops it.
    char first[4096];
    ASSERT_GT(read(fd, first, sizeof first), 0);
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        char block[4096];
        std::size_t taken = 0;
        for (ssize_t n; !done && (n = read(fd, block, sizeof block)) > 0;) {
            taken += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(100ms);  // the reader's pace, not a wait for the program
        }
        return taken;
    });
    Clock::time_point asked = Clock::now();
    kill(server.pid, SIGTERM);
    int status = 0;
    bool exited = exits_within(server.pid, 3000ms, status);
    Clock::duration took = Clock::now() - asked;
    done = true;
    shutdown(fd, SHUT_RDWR);
    std::size_t taken = reader.get();
    close(fd);
    ASSERT_TRUE(exited) << "still running 3 s after SIGTERM";
    server.pid = 0;
    EXPECT_GE(took, 900ms) << "it did not wait for the request in progress";
    EXPECT_LE(took, 2000ms) << "it outlived the timeout by " << std::chrono::duration<double>(took - 1s).count()
                            << " s";
    EXPECT_LT(taken, 8u * 1024 * 1024);
    for (pid_t worker : workers)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived the supervisor";
    EXPECT_EQ(left_behind(), std::vector<pid_t>{}) << "workers outlived the supervisor";
}

INSTANTIATE_TEST_SUITE_P(Models, FastcgiSigterm,
                         ::testing::Values(ProcessModel{"one_process", {}},
                                           ProcessModel{"two_workers", {"--workers", "2"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A connection whose request has been answered and which is kept open: the
// worker that took it holds it, and takes no other, until it ends. -1 when
// no reply came.
int held_connection(const FastcgiServer &server, const CgiEnvironment &env, const std::string &page)
{
    int fd = server.connect();
    if (fd < 0)
        return -1;
    if (!send_begin_request(fd, true) || !send_params(fd, env) || !send_body(fd, "", true) ||
        read_reply(fd).output != page) {
        close(fd);
        return -1;
    }
    return fd;
}

// Which of the connections the program has closed, waiting for one for at most 30 s.
std::vector<std::size_t> closed_among(const std::vector<int> &fds)
{
    std::vector<pollfd> watched;
    for (int fd : fds)
        watched.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> closed;
    if (poll(watched.data(), watched.size(), 30000) <= 0)
        return closed;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        char byte;
        if (watched[i].revents != 0 && read(fds[i], &byte, 1) <= 0)
            closed.push_back(i);
    }
    return closed;
}

TEST(FastcgiWorkers, ADeadWorkerIsReplacedAndRequestsGoOn)
{
    TestSite site;
    FastcgiServer server;
    adopt_what_the_server_leaves();
    ASSERT_TRUE(server.start({"--workers", "3"})) << server.errors();
    CgiEnvironment env = site.request("toKEYBCS2.exe", "/volby.html");
    std::string page = run_gateway("toKEYBCS2.exe", env).output;
    // Three connections answered and held: three workers are up.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(held_connection(server, env, page));
        ASSERT_GE(held.back(), 0) << "connection " << i;
    }
    std::vector<pid_t> workers = children_of(server.pid);
    ASSERT_EQ(workers.size(), 3u);
    ASSERT_EQ(kill(workers[1], SIGKILL), 0);
    // The connection it held ends with it.
    std::vector<std::size_t> closed = closed_among(held);
    ASSERT_EQ(closed.size(), 1u) << "the killed worker's connection, and only it";
    close(held[closed[0]]);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(closed[0]));
    // The other two hold theirs, so only a new worker answers this one.
    int fd = held_connection(server, env, page);
    ASSERT_GE(fd, 0) << "no worker took the place of the killed one";
    held.push_back(fd);
    std::vector<pid_t> after = children_of(server.pid);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::find(after.begin(), after.end(), workers[1]), after.end());
    for (int held_fd : held)
        close(held_fd);
    for (int i = 0; i < 12; ++i) {
        FastcgiReply reply = fastcgi_request(server.socket, env);
        EXPECT_EQ(reply.output, page);
    }
    EXPECT_EQ(server.stop(), 0);
    for (pid_t worker : after)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived the supervisor";
    EXPECT_EQ(left_behind(), std::vector<pid_t>{}) << "workers outlived the supervisor";
}

}  // namespace
