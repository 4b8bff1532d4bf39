// How the process stops and tells its state: SIGTERM serves what it has
// accepted and what waits in the queue, refuses new connections, and ends;
// a socket it was handed is left with what waits on it; SIGHUP and SIGPIPE
// stop nothing; readiness goes to systemd's socket and to --ready-fd once
// the workers serve; the health check says whether the process serves or drains.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fastcgi/fastcgi_client.h"
#include "fastcgi/fastcgi_server.h"
#include "fastcgi/test_site.h"
#include "support/run_command.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *health_path = "/tessaline-health";

// A POST whose body is sent in two parts: begun, it holds the worker
// that serves it until the rest comes.
struct HeldPost {
    int         fd = -1;
    std::string body;
    CgiEnvironment env;
};

HeldPost begin_post(int fd, const TestSite &site, const std::string &marker)
{
    HeldPost post;
    post.body = "jmeno=" + marker + "&x=" + std::string(300, 'y');
    post.env = site.request("toCP1250.exe", "/formular.html", "POST", "m=" + marker);
    post.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    post.env["CONTENT_LENGTH"] = std::to_string(post.body.size());
    post.fd = fd;
    if (post.fd >= 0 && !(send_begin_request(post.fd, false) && send_params(post.fd, post.env) &&
                          send_body(post.fd, std::string_view(post.body).substr(0, 10), false))) {
        close(post.fd);
        post.fd = -1;
    }
    return post;
}

// The rest of its body, and its reply.
FastcgiReply finish_post(HeldPost &post)
{
    FastcgiReply reply{"", "not sent", 0, false};
    if (send_body(post.fd, std::string_view(post.body).substr(10), true))
        reply = read_reply(post.fd);
    close(post.fd);
    return reply;
}

CgiEnvironment health_request()
{
    return {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", health_path}};
}

// One whole request on a new connection to the server.
FastcgiReply ask(const FastcgiServer &server, const CgiEnvironment &env)
{
    int fd = server.connect();
    FastcgiReply reply{"", "cannot connect", 0, false};
    if (fd >= 0 && send_begin_request(fd, false) && send_params(fd, env) && send_body(fd, "", true))
        reply = read_reply(fd);
    if (fd >= 0)
        close(fd);
    return reply;
}

// True when a connection to the server is made within 300 ms (a TCP
// handshake that is dropped is given up then).
bool connects(const FastcgiServer &server)
{
    sockaddr_storage address{};
    socklen_t size = 0;
    if (server.port == 0) {
        auto &local = reinterpret_cast<sockaddr_un &>(address);
        local.sun_family = AF_UNIX;
        std::strcpy(local.sun_path, server.socket.c_str());
        size = sizeof local;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(server.port));
        inet_pton(AF_INET, server.host.c_str(), &v4.sin_addr);
        size = sizeof v4;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool made = connect(fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
    if (!made && errno == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        made = poll(&ready, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return made;
}

struct StopCase {
    const char              *name;
    bool                     tcp;
    std::vector<std::string> words;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class FastcgiStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(FastcgiStop, EveryAcceptedAndQueuedRequestIsServedAndNewConnectionsAreRefused)
{
    TestSite site;
    FastcgiServer server;
    std::vector<std::string> words = GetParam().words;
    words.insert(words.end(), {"--timeout", "10", "--health-path", health_path});
    ASSERT_TRUE(GetParam().tcp ? server.start_tcp(words) : server.start(words)) << server.errors();
    EXPECT_EQ(ask(server, health_request()).output, "Content-Type: text/plain\nCache-Control: no-store\n\nok\n");

    // Every worker busy with a request begun, and more connections behind
    // them: whole POSTs and a health check, which wait in the queue.
    std::size_t workers = std::max<std::size_t>(1, children_of(server.pid).size());
    std::vector<HeldPost> held;
    for (std::size_t i = 0; i < workers; ++i) {
        held.push_back(begin_post(server.connect(), site, "held" + std::to_string(i)));
        ASSERT_GE(held.back().fd, 0);
        std::this_thread::sleep_for(100ms);  // a worker has taken it
    }
    std::vector<HeldPost> queued;
    for (int i = 0; i < 6; ++i) {
        HeldPost post = begin_post(server.connect(), site, "queued" + std::to_string(i));
        ASSERT_GE(post.fd, 0);
        ASSERT_TRUE(send_body(post.fd, std::string_view(post.body).substr(10), true));
        queued.push_back(post);
    }
    int checked = server.connect();
    ASSERT_TRUE(checked >= 0 && send_begin_request(checked, false) && send_params(checked, health_request()) &&
                send_body(checked, "", true));
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    std::this_thread::sleep_for(200ms);  // the signal reaches every worker
    // A unix socket refuses new connections at once. A TCP one cannot
    // while it keeps its queue: what comes is served, until the queue is
    // empty and the socket closed.
    int late = -1;
    if (GetParam().tcp) {
        late = server.connect();
        ASSERT_TRUE(late >= 0 && send_begin_request(late, false) && send_params(late, queued[0].env) &&
                    send_body(late, queued[0].body, true));
    } else {
        EXPECT_FALSE(connects(server)) << "a new connection was taken after SIGTERM";
    }

    // The held POSTs finish, and then the workers serve the queue.
    for (std::size_t i = 0; i < held.size(); ++i) {
        FastcgiReply reply = finish_post(held[i]);
        EXPECT_TRUE(reply.ended) << "held " << i;
        EXPECT_EQ(reply.output, run_gateway("toCP1250.exe", held[i].env, held[i].body).output) << "held " << i;
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
        FastcgiReply reply = read_reply(queued[i].fd);
        close(queued[i].fd);
        EXPECT_TRUE(reply.ended) << "queued " << i;
        EXPECT_EQ(reply.output, run_gateway("toCP1250.exe", queued[i].env, queued[i].body).output) << "queued " << i;
    }
    FastcgiReply draining = read_reply(checked);
    close(checked);
    EXPECT_EQ(draining.output,
              "Status: 503 Service Unavailable\nContent-Type: text/plain\nCache-Control: no-store\n\ndraining\n");
    if (late >= 0) {
        FastcgiReply reply = read_reply(late);
        close(late);
        EXPECT_EQ(reply.output, run_gateway("toCP1250.exe", queued[0].env, queued[0].body).output);
    }
    int status = 0;
    ASSERT_TRUE(exits_within(server.pid, 5000ms, status)) << "still running after its last request";
    server.pid = 0;
    EXPECT_FALSE(connects(server)) << "the socket still takes connections after the process ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, FastcgiStop,
    ::testing::Values(StopCase{"unix_one_process", false, {}}, StopCase{"unix_two_workers", false, {"--workers", "2"}},
                      StopCase{"tcp_one_process", true, {}}, StopCase{"tcp_two_workers", true, {"--workers", "2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A program started on a listening socket it was handed, as systemd, spawn-fcgi or
// lighttpd start it: its pid, or -1.
pid_t start_on(int listener, const std::vector<std::string> &words, const std::vector<std::string> &environment)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(listener, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<std::string> all{TESSALINE_PROGRAM};
        all.insert(all.end(), words.begin(), words.end());
        if (geteuid() == 0)
            all.insert(all.end(), {"--user", unprivileged_account});
        std::vector<char *> argv;
        for (std::string &word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char *> envp;
        for (std::string &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int listening_socket(const std::string &path)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

TEST(FastcgiStopHanded, AHandedSocketIsLeftWithTheConnectionsWaitingOnIt)
{
    TestSite site;
    ScratchFolder folder;
    std::string path = folder.path + "/s.sock";
    int listener = listening_socket(path);
    ASSERT_GE(listener, 0);
    chmod(path.c_str(), 0777);
    pid_t pid = start_on(listener, {"--timeout", "10"}, {});
    ASSERT_GT(pid, 0);
    CgiEnvironment env = site.request("toKOI8CS.exe", "/latin2.html");
    ASSERT_TRUE(fastcgi_request(path, env).ended);
    // The one process is busy when the stop comes; a connection waits behind it.
    HeldPost post = begin_post(connect_fastcgi(path), site, "held");
    ASSERT_GE(post.fd, 0);
    std::this_thread::sleep_for(200ms);
    int waiting = connect_fastcgi(path);
    ASSERT_TRUE(waiting >= 0 && send_begin_request(waiting, false) && send_params(waiting, env) &&
                send_body(waiting, "", true));
    kill(pid, SIGTERM);
    FastcgiReply reply = finish_post(post);
    EXPECT_EQ(reply.output, run_gateway("toCP1250.exe", post.env, post.body).output);
    int status = 0;
    ASSERT_TRUE(exits_within(pid, 5000ms, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The socket is still the holder's, the waiting connection on it: the
    // next process started on it serves that one.
    pid = start_on(listener, {}, {});
    ASSERT_GT(pid, 0);
    FastcgiReply served = read_reply(waiting);
    close(waiting);
    EXPECT_EQ(served.output, run_gateway("toKOI8CS.exe", env).output);
    kill(pid, SIGTERM);
    ASSERT_TRUE(exits_within(pid, 5000ms, status));
    close(listener);
}

// SIGHUP and SIGPIPE, to the supervisor and to every worker, in the middle
// of a request: the request is answered whole and the process serves on.
struct SignalCase {
    const char              *name;
    int                      signal_number;
    std::vector<std::string> words;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class FastcgiSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FastcgiSignal, NeitherCutsARequestNorEndsTheProcess)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start(GetParam().words)) << server.errors();
    HeldPost post = begin_post(server.connect(), site, "signalled");
    ASSERT_GE(post.fd, 0);
    std::this_thread::sleep_for(100ms);  // the request is in a worker's hands
    std::vector<pid_t> processes = children_of(server.pid);
    processes.push_back(server.pid);
    for (int round = 0; round < 3; ++round) {
        for (pid_t pid : processes)
            ASSERT_EQ(kill(pid, GetParam().signal_number), 0);
    }
    std::this_thread::sleep_for(100ms);
    FastcgiReply reply = finish_post(post);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, run_gateway("toCP1250.exe", post.env, post.body).output);
    for (pid_t pid : processes)
        EXPECT_EQ(kill(pid, 0), 0) << "process " << pid << " ended";
    CgiEnvironment env = site.request("to88592.exe", "/volby.html");
    EXPECT_EQ(fastcgi_request(server.socket, env).output, run_gateway("to88592.exe", env).output);
    EXPECT_EQ(children_of(server.pid), std::vector<pid_t>(processes.begin(), processes.end() - 1))
        << "a worker was replaced";
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FastcgiSignal,
    ::testing::Values(SignalCase{"hangup_one_process", SIGHUP, {}},
                      SignalCase{"hangup_two_workers", SIGHUP, {"--workers", "2"}},
                      SignalCase{"broken_pipe_one_process", SIGPIPE, {}},
                      SignalCase{"broken_pipe_two_workers", SIGPIPE, {"--workers", "2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Readiness: a line on --ready-fd and READY=1 on NOTIFY_SOCKET once every
// worker waits for connections, STOPPING=1 when the stop begins.
struct ReadyCase {
    const char              *name;
    std::vector<std::string> words;
    std::size_t              workers;
};

void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }

class FastcgiReadiness : public ::testing::TestWithParam<ReadyCase> {};

// The next datagram on the socket within 10 s, or "".
std::string next_datagram(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    char bytes[256];
    if (poll(&ready, 1, 10000) != 1)
        return "";
    ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "";
}

TEST_P(FastcgiReadiness, IsToldOnceTheWorkersServeAndTheStopIsToldToo)
{
    TestSite site;
    ScratchFolder folder;
    std::string notify_path = folder.path + "/notify";
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, notify_path.c_str());
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    chmod(notify_path.c_str(), 0777);
    chmod(folder.path.c_str(), 0755);
    std::string path = folder.path + "/s.sock";
    int listener = listening_socket(path);
    ASSERT_GE(listener, 0);
    chmod(path.c_str(), 0777);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The pipe's writing end as descriptor 3 in the program.
    std::vector<std::string> words = GetParam().words;
    words.insert(words.end(), {"--ready-fd", "3"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], 3);
        if (ready[1] != 3)
            close(ready[1]);
        close(ready[0]);
        dup2(listener, 0);
        std::vector<std::string> all{TESSALINE_PROGRAM};
        all.insert(all.end(), words.begin(), words.end());
        if (geteuid() == 0)
            all.insert(all.end(), {"--user", unprivileged_account});
        std::vector<char *> argv;
        for (std::string &word : all)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::string variable = "NOTIFY_SOCKET=" + notify_path;
        char *envp[] = {variable.data(), nullptr};
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    close(ready[1]);
    char line[16] = {};
    pollfd told{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 10000), 1) << "no line on --ready-fd";
    EXPECT_EQ(read(ready[0], line, sizeof line), 6);
    EXPECT_STREQ(line, "ready\n");
    // Every worker was up when it was told.
    EXPECT_EQ(children_of(pid).size(), GetParam().workers);
    EXPECT_EQ(next_datagram(notify), "READY=1");
    // The descriptor is closed once told, in every process.
    EXPECT_EQ(poll(&told, 1, 5000), 1) << "--ready-fd still open";
    EXPECT_EQ(read(ready[0], line, sizeof line), 0);
    close(ready[0]);
    CgiEnvironment env = site.request("toUTF8.exe", "/latin2.html");
    EXPECT_EQ(fastcgi_request(path, env).output, run_gateway("toUTF8.exe", env).output);
    kill(pid, SIGTERM);
    EXPECT_EQ(next_datagram(notify), "STOPPING=1");
    int status = 0;
    ASSERT_TRUE(exits_within(pid, 5000ms, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(notify);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Models, FastcgiReadiness,
                         ::testing::Values(ReadyCase{"one_process", {}, 0},
                                           ReadyCase{"three_workers", {"--workers", "3"}, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FastcgiReadiness, AReadyDescriptorThatIsNotOpenIsRefused)
{
    CommandResult result = run_command(command_with({"--fastcgi", "unix:/tmp/no-such-folder-here/s.sock",
                                                     "--ready-fd", "9"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.errors, "tessaline: --ready-fd names no open descriptor: 9\n");
}

// The health check needs no document root, reads no file, and is no gateway's.
TEST(FastcgiHealth, AnswersOkAtItsOwnPathAlone)
{
    TestSite site;
    FastcgiServer server;
    ASSERT_TRUE(server.start({"--health-path", health_path, "--status-path", "/tessaline-status"})) << server.errors();
    FastcgiReply reply = fastcgi_request(server.socket, health_request());
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.output, "Content-Type: text/plain\nCache-Control: no-store\n\nok\n");
    EXPECT_EQ(reply.errors, "");
    // Another spelling of the path is a gateway request like any other.
    CgiEnvironment other = health_request();
    other["SCRIPT_NAME"] = std::string(health_path) + "/";
    EXPECT_TRUE(fastcgi_request(server.socket, other).output.starts_with("Status: 404 Not Found\n"));
    CgiEnvironment status = health_request();
    status["SCRIPT_NAME"] = "/tessaline-status";
    std::string page = fastcgi_request(server.socket, status).output;
    EXPECT_NE(page.find("\nrequests: 1\n"), std::string::npos) << "the health check was counted: " << page;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
