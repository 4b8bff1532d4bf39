#include "fastcgi/fastcgi.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

static void complain(std::string_view what, std::string_view detail)
{
    std::string line = "tessaline: ";
    line.append(what);
    if (!detail.empty())
        line.append(": ").append(detail);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool wants_fastcgi(int argc, char **argv)
{
    FastcgiOptions options;
    std::string_view complaint;
    return parse_fastcgi_options(argc, argv, stdin_is_listening_socket(), options, complaint) !=
           OptionsResult::not_fastcgi;
}

int fastcgi_main(int argc, char **argv)
{
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult parsed = parse_fastcgi_options(argc, argv, stdin_is_listening_socket(), options, complaint);
    if (parsed == OptionsResult::not_fastcgi)
        return -1;
    if (parsed == OptionsResult::bad) {
        complain(complaint, "");
        complain("usage", "tessaline [--fastcgi unix:/path | --fastcgi host:port] [--workers N] [--timeout SECONDS]");
        return 2;
    }
    int listen_fd = STDIN_FILENO;
    if (!options.address.empty()) {
        listen_fd = open_fastcgi_socket(options.address);
        if (listen_fd < 0) {
            complain(std::string("cannot listen on ").append(options.address), std::strerror(errno));
            return 1;
        }
    }
    return options.workers > 0 ? run_workers(listen_fd, options.workers, options.timeout)
                               : run_request_loop(listen_fd, options.timeout);
}
