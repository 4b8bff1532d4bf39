// The built program started in FastCGI mode on a unix socket in a folder of
// its own, for the process tests; always stopped when the test ends.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct FastcgiServer {
    std::string folder;    // holds the socket and the program's standard error
    std::string socket;    // folder + "/fastcgi.sock"
    int         port = 0;  // the TCP port instead, when started on one
    std::string host = "127.0.0.1";  // its host: an IPv4 address, or "::1"
    std::vector<std::string> environment;  // "NAME=value" entries the program is started with
    pid_t       pid = 0;   // the program (the supervisor with --workers)

    // Starts the program with --fastcgi unix:SOCKET (or HOST:PORT) and the
    // extra words, with only the environment above (as root, --user with the
    // unprivileged account unless the words name one); true once every worker
    // waits for connections (--ready-fd), within 10 s.
    bool start(const std::vector<std::string> &extra = {});
    bool start_tcp(const std::vector<std::string> &extra = {}, const std::string &on = "127.0.0.1");
    // A new connection to it, or -1.
    int connect() const;
    // SIGTERM, then the exit status (-1 when it had to be killed after 10 s).
    int stop();
    // What the program wrote to standard error.
    std::string errors() const;
    ~FastcgiServer();
};

// The account the tests serve as when they run as root.
extern const char *const unprivileged_account;

// Waits for a child to end, for at most `limit`: true and its status when it did.
bool exits_within(pid_t pid, std::chrono::milliseconds limit, int &status);

// The process ids of a process's children.
std::vector<pid_t> children_of(pid_t pid);
