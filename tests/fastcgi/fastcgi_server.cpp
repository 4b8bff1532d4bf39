/*
 * Runs the built program as a child process on a private socket and takes it down again. start
 * makes a temporary folder, forks and tries to connect until the program accepts; stop asks it to
 * end and reports how it did. A pid of 0 means there is nothing left to signal or wait for, and
 * the destructor relies on that. errors reads the log in the folder, so it works until the
 * destructor removes it.
 */
#include "fastcgi/fastcgi_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fastcgi/fastcgi_client.h"

bool FastcgiServer::start(const std::vector<std::string> &extra)
{
    char name[] = "/tmp/tessaline-fastcgi-XXXXXX";
    if (!mkdtemp(name))
        return false;
    folder = name;
    socket = folder + "/fastcgi.sock";
    std::string program = cgi_bin_dir() + "/tessaline";
    std::vector<std::string> words{program, "--fastcgi", "unix:" + socket};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which must not change before execve.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string error_log = folder + "/stderr";
    char *no_environment[] = {nullptr};
    pid = fork();
    if (pid == 0) {
        int err = ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), no_environment);
        // Reached only when execve fails; _exit skips the parent's exit handlers and buffers
        // copied by the fork.
        _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_fastcgi(socket);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // The child ended early and has been waited for, so its number must not be signalled
            // later.
            pid = 0;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int FastcgiServer::stop()
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        // Children are listed and killed first, because their list in /proc goes away with the
        // parent.
        for (pid_t child : children_of(pid))
            kill(child, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!folder.empty())
        std::filesystem::remove_all(folder);
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}
