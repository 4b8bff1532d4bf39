// The process model: SIGTERM lets a request in progress finish, and with
// --workers a supervisor keeps its workers' number.
#include <chrono>
#include <csignal>
#include <filesystem>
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

// Polls every 10 ms, so a limit of 300 ms gives 30 tries. When it returns true the child has been
// reaped: status is then valid, and the pid must not be waited for or signalled again. On false,
// status tells nothing.
bool exits_within(pid_t pid, std::chrono::milliseconds limit, int &status)
{
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_P(FastcgiSigterm, ARequestInProgressIsFinishedThenTheProgramExits)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start(GetParam().words)) << server.errors();
    std::string body = "jmeno=Ji%F8%ED&x=" + std::string(500, 'y');
    CgiEnvironment env = site.request("toCP1250.exe", "/formular.html", "POST", "k=__CHARSET__");
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(body.size());

    int fd = connect_fastcgi(server.socket);
    // The body has 517 bytes and only the first 100 are sent, with the end not yet marked, so the
    // request stays in progress until the other 417 follow.
    ASSERT_TRUE(send_begin_request(fd, false) && send_params(fd, env) &&
                send_body(fd, std::string_view(body).substr(0, 100), false));
    std::this_thread::sleep_for(200ms);  // the program now waits for the rest of the body
    // With workers this pid is the supervisor's, so the signal has to stop the whole group without
    // cutting off the worker that is busy.
    kill(server.pid, SIGTERM);
    int status = 0;
    // Must come before the rest of the body is sent, because afterwards the program is free to
    // exit.
    EXPECT_FALSE(exits_within(server.pid, 300ms, status)) << "ended with a request in progress";
    ASSERT_TRUE(send_body(fd, std::string_view(body).substr(100), true));
    FastcgiReply reply = read_reply(fd);
    close(fd);

    GatewayResult fresh = run_gateway("toCP1250.exe", env, body);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, fresh.output);
    ASSERT_TRUE(exits_within(server.pid, 5000ms, status)) << "still running after the request";
    // exits_within has reaped the process, and the system may give its number to another one, so
    // the pid is cleared.
    server.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Models, FastcgiSigterm,
                         ::testing::Values(ProcessModel{"one_process", {}},
                                           ProcessModel{"two_workers", {"--workers", "2"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Polls for up to about five seconds until the process has exactly count children. On a timeout it
// returns the last list it saw, so callers have to check the size.
std::vector<pid_t> wait_for_children(pid_t pid, std::size_t count)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 500 && children.size() != count; ++i) {
        std::this_thread::sleep_for(10ms);
        children = children_of(pid);
    }
    return children;
}

TEST(FastcgiWorkers, ADeadWorkerIsReplacedAndRequestsGoOn)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--workers", "3"})) << server.errors();
    std::vector<pid_t> workers = wait_for_children(server.pid, 3);
    ASSERT_EQ(workers.size(), 3u);
    // SIGKILL cannot be caught, so the worker has no chance to tell the supervisor that it is
    // leaving.
    kill(workers[1], SIGKILL);
    std::vector<pid_t> after;
    // Three children alone prove nothing, because just after the kill the list may still hold the
    // dead worker. The loop goes on until that pid is gone and the count is back at three.
    for (int i = 0; i < 500; ++i) {
        after = wait_for_children(server.pid, 3);
        if (std::find(after.begin(), after.end(), workers[1]) == after.end() && after.size() == 3)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::find(after.begin(), after.end(), workers[1]), after.end());
    // Twelve requests for three workers give the replacement a chance to serve some, though
    // nothing here decides which worker answers.
    for (int i = 0; i < 12; ++i) {
        CgiEnvironment env = site.request("toKEYBCS2.exe", "/volby.html");
        FastcgiReply reply = fastcgi_request(server.socket, env);
        EXPECT_EQ(reply.output, run_gateway("toKEYBCS2.exe", env).output);
    }
    EXPECT_EQ(server.stop(), 0);
    // Signal 0 delivers nothing and only checks that the process exists, so a result other than 0
    // is the wanted one.
    for (pid_t worker : after)
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived the supervisor";
}

}  // namespace
