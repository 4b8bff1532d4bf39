#include "process/run_gateway.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

std::string cgi_bin_dir()
{
    return CGI_BIN_DIR;
}

GatewayResult run_gateway(const std::string &gateway, const CgiEnvironment &env,
                          const std::string &body)
{
    return run_program(cgi_bin_dir() + "/" + gateway, env, body);
}

GatewayResult run_program(const std::string &path, const CgiEnvironment &env, const std::string &body)
{
    std::string program = path;
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char *argv[] = {program.data(), nullptr};

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {"", "pipe failed", -1};
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Feed the body and drain both outputs together, so that neither side can
    // block the other.
    GatewayResult result{"", "", -1};
    std::size_t fed = 0;
    int to_child = in[1];
    if (body.empty()) {
        close(to_child);
        to_child = -1;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {to_child, POLLOUT, 0}};
        if (poll(fds, 3, 30000) <= 0)
            break;  // a gateway that hangs fails the test instead of hanging it
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0)
                (i == 0 ? result.output : result.errors).append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                (i == 0 ? out_open : err_open) = false;
        }
        if (to_child >= 0 && fds[2].revents) {
            ssize_t n = write(to_child, body.data() + fed, body.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            if (n <= 0 || fed == body.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0)
        close(to_child);
    close(out[0]);
    close(err[0]);
    if (out_open || err_open)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
