/*
 * Runs the built program as a child process, connects to it and ends it. start_tcp() chooses the
 * host and port and then hands over to start(), which makes the folder, forks, waits for the ready
 * line and tries one connection. A port of 0 is what makes start() and connect() use the unix
 * socket. A positive pid means a child still to be reaped: stop() clears it, and the destructor
 * kills and reaps whatever is left before it removes the folder.
 */
#include "fastcgi/fastcgi_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fastcgi/fastcgi_client.h"

namespace {

// A port nothing listens on now, on the host (IPv4 or IPv6).
int free_port(const std::string &host)
{
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(address);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(address);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    }
    int port = 0;
    // The address was zeroed, so its port is 0 and bind() lets the kernel pick a free one, which
    // getsockname() then reads back. A result of 0 means that no port was found.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                        : reinterpret_cast<sockaddr_in &>(address).sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

}  // namespace

bool FastcgiServer::start_tcp(const std::vector<std::string> &extra, const std::string &on)
{
    // Both must be set before start(), which builds the listening address from them.
    host = on;
    port = free_port(host);
    return port != 0 && start(extra);
}

int FastcgiServer::connect() const
{
    if (port == 0)
        return connect_fastcgi(socket);
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    }
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), size) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool FastcgiServer::start(const std::vector<std::string> &extra)
{
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/tessaline-fastcgi-XXXXXX";
    if (!mkdtemp(name))
        return false;
    folder = name;
    socket = folder + "/fastcgi.sock";
    std::string program = TESSALINE_PROGRAM;
    // An IPv6 address has colons of its own, so brackets set it off from the port: ::1 with port
    // 8080 gives [::1]:8080.
    std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string address = port != 0 ? shown_host + ":" + std::to_string(port) : "unix:" + socket;
    std::vector<std::string> words{program, "--fastcgi", address, "--ready-fd", "3"};
    words.insert(words.end(), extra.begin(), extra.end());
    if (geteuid() == 0 && std::find(extra.begin(), extra.end(), "--user") == extra.end())
        words.insert(words.end(), {"--user", unprivileged_account});
    // The pointers lead into the strings of words, which must not grow or change from here until
    // execve().
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string error_log = folder + "/stderr";
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The program says on descriptor 3 when every worker waits for
    // connections: the tests start from there, not from a socket that
    // accepts before the workers are up.
    int ready[2];
    // Close-on-exec keeps both original ends from the started program, which gets just descriptor
    // 3.
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    pid = fork();
    if (pid == 0) {
        int err = ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // dup2() of a descriptor onto itself does nothing and would leave close-on-exec set, so
        // the flag is cleared by hand; a real copy starts without it.
        if (ready[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(ready[1], 3);
        execve(argv[0], argv.data(), envp.data());
        // _exit() and not exit(): the child must not run the test process's exit handlers or flush
        // its copied buffers.
        _exit(127);
    }
    ::close(ready[1]);
    std::string told;
    pollfd line{ready[0], POLLIN, 0};
    char byte;
    // Reads byte by byte up to the six of "ready\n". The loop ends early after 10 s of silence, or
    // at end of file once no process holds the write end, which is why the parent closed its own.
    while (told.size() < 6 && ::poll(&line, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1)
        told += byte;
    ::close(ready[0]);
    if (told != "ready\n") {
        // A program that has already ended is reaped here; one still running keeps its pid, so
        // that the destructor can kill it.
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            pid = 0;
        return false;
    }
    int fd = connect();
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int FastcgiServer::stop()
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    if (exits_within(pid, std::chrono::seconds(10), status)) {
        pid = 0;
        // An end by a signal has no exit status and gives -1 as well.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = 0;
    return -1;
}

std::string FastcgiServer::errors() const
{
    std::ifstream in(folder + "/stderr", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

FastcgiServer::~FastcgiServer()
{
    if (pid > 0) {
        // The children go first: once the parent is dead they belong to another process and can no
        // longer be found through it.
        for (pid_t child : children_of(pid))
            kill(child, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!folder.empty())
        std::filesystem::remove_all(folder);
}

// The extern declaration in the header gives this constant external linkage; without it, it would
// be local to this file.
const char *const unprivileged_account = "nobody";

bool exits_within(pid_t pid, std::chrono::milliseconds limit, int &status)
{
    // A process descriptor becomes readable when the process ends.
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return false;
    pollfd ended{process, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ::close(process);
    // waitpid() also reaps the process, so pid must be a child of the caller and must not be
    // waited for again after true.
    return ready == 1 && waitpid(pid, &status, 0) == pid;
}

std::vector<pid_t> children_of(pid_t pid)
{
    // The kernel lists children by thread; this is the list of the main thread. If it cannot be
    // opened, the result is empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}
