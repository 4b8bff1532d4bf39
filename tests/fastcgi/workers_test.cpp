// The process model: SIGTERM lets a request in progress finish, and with
// --workers a supervisor keeps its workers' number.
#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"

namespace {

using namespace std::chrono_literals;

// The extra words that choose between a single process and a supervisor with workers; the same
// test runs for both.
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

// A connection whose request has been answered and which is kept open by
// the worker that took it. -1 when no reply came.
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

// The sockets a process holds, by their inodes.
std::set<std::string> sockets_of(pid_t pid)
{
    std::set<std::string> sockets;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:"))
            sockets.insert(target);
    }
    return sockets;
}

// Waits until the supervisor has `count` workers, none of them `gone`.
std::vector<pid_t> workers_once_replaced(pid_t supervisor, std::size_t count, pid_t gone)
{
    std::vector<pid_t> workers;
    for (int i = 0; i < 1000; ++i) {
        workers = children_of(supervisor);
        if (workers.size() == count && std::find(workers.begin(), workers.end(), gone) == workers.end())
            break;
        std::this_thread::sleep_for(10ms);
    }
    return workers;
}

TEST(FastcgiWorkers, ADeadWorkerIsReplacedAndOnlyItsConnectionsAreLost)
{
    TestSite site;
    FastcgiServer server;
    adopt_what_the_server_leaves();
    ASSERT_TRUE(server.start({"--workers", "3"})) << server.errors();
    CgiEnvironment env = site.request("toKEYBCS2.exe", "/volby.html");
    std::string page = run_gateway("toKEYBCS2.exe", env).output;
    std::vector<pid_t> workers = workers_once_replaced(server.pid, 3, 0);
    ASSERT_EQ(workers.size(), 3u);
    // Kept connections, answered and held by whichever workers took them.
    std::vector<int> held;
    for (int i = 0; i < 9; ++i) {
        held.push_back(held_connection(server, env, page));
        ASSERT_GE(held.back(), 0) << "connection " << i;
    }
    // The victim's sockets: the listening one, and each connection it holds.
    std::size_t victims = sockets_of(workers[1]).size() - 1;
    int ended = static_cast<int>(syscall(SYS_pidfd_open, workers[1], 0));
    ASSERT_GE(ended, 0);
    ASSERT_EQ(kill(workers[1], SIGKILL), 0);
    pollfd gone{ended, POLLIN, 0};
    ASSERT_EQ(poll(&gone, 1, 10000), 1) << "the killed worker is still there";
    close(ended);
    // The connections it held end with it; every other still serves.
    std::size_t served = 0, lost = 0;
    for (int fd : held) {
        bool sent = send_begin_request(fd, true) && send_params(fd, env) && send_body(fd, "", true);
        FastcgiReply reply = read_reply(fd);
        if (sent && reply.ended) {
            EXPECT_EQ(reply.output, page);
            ++served;
        } else {
            EXPECT_EQ(reply.output, "") << "a lost connection sent part of a page";
            ++lost;
        }
        close(fd);
    }
    EXPECT_EQ(lost, victims) << "the killed worker's connections, and only they";
    EXPECT_EQ(served, held.size() - victims);
    std::vector<pid_t> after = workers_once_replaced(server.pid, 3, workers[1]);
    ASSERT_EQ(after.size(), 3u) << "no worker took the place of the killed one";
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
