/*
 * Tells a FastCGI start from a CGI one and checks the options that go with it.
 * parse_fastcgi_options first looks for either option word, or for no words on a listening
 * standard input, and only then reads pairs of word and value, each value passing its own checker.
 * The first wrong word ends the parse with a complaint, which points to fixed text.
 */
#include "fastcgi/fastcgi.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool stdin_is_listening_socket()
{
    int listening = 0;
    socklen_t size = sizeof listening;
    // The call fails on a terminal, pipe or file, so these count as not listening.
    return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
}

// A worker count of decimal digits alone, 1 to max_workers; 0 otherwise.
static int worker_count(std::string_view text)
{
    // At most three digits keep count below 1000, so it cannot overflow before the range check:
    // "256" builds up as 2, 25, 256, while "257" gives 0.
    if (text.empty() || text.size() > 3)
        return 0;
    int count = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        count = count * 10 + (c - '0');
    }
    return count <= max_workers ? count : 0;
}

// A port of decimal digits alone, 1 to max_port.
static bool valid_port(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= max_port;
}

static bool valid_address(std::string_view address)
{
    if (address.starts_with("unix:"))
        return address.size() > 5 && address.size() - 5 <= max_socket_path_bytes;
    // The last colon splits off the port, so a host may hold colons itself: "[::1]:9000" gives
    // port 9000.
    std::size_t colon = address.rfind(':');
    return colon != std::string_view::npos && valid_port(address.substr(colon + 1));
}

static constexpr std::string_view bad_address =
    "--fastcgi needs an address: unix:/path (at most 107 bytes) or host:port (port 1 to 65535)";
static_assert(max_socket_path_bytes == 107 && max_port == 65535, "the complaint names the limits");
static constexpr std::string_view bad_workers = "--workers needs a number from 1 to 256";
static_assert(max_workers == 256, "the complaint names the limit");

static bool is_option(std::string_view word)
{
    return word == "--fastcgi" || word == "--workers";
}

OptionsResult parse_fastcgi_options(int argc, char **argv, bool stdin_listens,
                                    FastcgiOptions &options, std::string_view &complaint)
{
    options = {};
    complaint = {};
    bool ours = false;
    for (int i = 1; i < argc; ++i)
        ours = ours || is_option(argv[i]);
    // Words of some other use, or none at all on an ordinary input: CGI.
    if (!ours && (argc > 1 || !stdin_listens))
        return OptionsResult::not_fastcgi;

    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (!is_option(word)) {
            complaint = "unknown option";
            return OptionsResult::bad;
        }
        if (i + 1 >= argc) {
            complaint = word == "--fastcgi" ? bad_address : bad_workers;
            return OptionsResult::bad;
        }
        // The value is taken whatever it looks like: after --fastcgi, the word --workers is read
        // as an address and refused. A repeated option overwrites the earlier value.
        std::string_view value = argv[++i];
        if (word == "--fastcgi") {
            if (!valid_address(value)) {
                complaint = bad_address;
                return OptionsResult::bad;
            }
            // A view into argv, not a copy.
            options.address = value;
        } else {
            options.workers = worker_count(value);
            if (options.workers == 0) {
                complaint = bad_workers;
                return OptionsResult::bad;
            }
        }
    }
    // --workers alone is enough when standard input listens.
    if (options.address.empty() && !stdin_listens) {
        complaint = "no socket: give --fastcgi ADDRESS, or start the program on a listening socket";
        return OptionsResult::bad;
    }
    return OptionsResult::fastcgi;
}

static_assert(max_socket_path_bytes + 1 == sizeof(sockaddr_un{}.sun_path), "the path and its zero fill sun_path");
