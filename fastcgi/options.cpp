/*
 * Turns the command line into a FastcgiOptions and decides whether the program runs as FastCGI or
 * CGI. Parsing sets the defaults, scans the words for one that is an option here, then takes them
 * in pairs: option_of names the option, take_value checks and stores what follows it. Rules that
 * join two options are checked after the last pair, so options may come in any order. The first
 * complaint ends the parse. The views stored in the options point into argv, which must outlive
 * them.
 */
#include "fastcgi/fastcgi.h"

#include <array>

#include <cstdint>

#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi/status.h"
#include "text/number.h"

// getsockopt fails on a terminal, file or pipe, and gives 0 for a connected socket, so both come
// out false.
bool stdin_is_listening_socket()
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
}

// A number of decimal digits alone, from 1 to most; 0 otherwise.
static int count_up_to(std::string_view text, int most)
{
    // Zero can stand for failure because the range starts at 1: with a most of 256, "0" and "257"
    // both give 0, and take_value tests for that.
    std::uint64_t number = 0;
    return number_at_most(text, static_cast<std::uint64_t>(most), number) && number >= 1 ? static_cast<int>(number) : 0;
}

static constexpr std::string_view bad_workers = "--workers needs a number from 1 to 256";
static_assert(max_workers == 256, "the complaint names the limit");
static constexpr std::string_view bad_timeout = "--timeout needs a number of seconds from 1 to 3600";
static constexpr std::string_view bad_idle_timeout = "--idle-timeout needs a number of seconds from 1 to 3600";
static_assert(max_timeout_seconds == 3600, "the complaints name the limit");
static constexpr std::string_view bad_mode = "--socket-mode needs an octal mode from 0 to 0777, such as 0660";
static_assert(max_socket_mode == 0777, "the complaint names the limit");
static constexpr std::string_view bad_account = "--user and --group need a name";
static constexpr std::string_view bad_status_path =
    "--status-path needs a path that begins with \"/\": at most 256 bytes of printable ASCII, no space, \"?\" or \"#\"";
static constexpr std::string_view bad_health_path =
    "--health-path needs a path that begins with \"/\": at most 256 bytes of printable ASCII, no space, \"?\" or \"#\"";
static_assert(max_status_path_bytes == 256, "the complaints name the limit");
static constexpr std::string_view bad_ready_fd = "--ready-fd needs a descriptor number from 3 to 1023";
static_assert(min_ready_fd == 3 && max_ready_fd == 1023, "the complaint names the limits");

// A mode of octal digits alone, 0 to max_socket_mode; -1 otherwise.
static int octal_mode(std::string_view text)
{
    // Read in base 8, so "0660" gives 6*64 + 6*8 = 432. Failure is -1 here, not 0, because 0 is a
    // mode that may be asked for.
    std::uint64_t mode = 0;
    return number_at_most(text, max_socket_mode, mode, 8) ? static_cast<int>(mode) : -1;
}

enum class Option { none, fastcgi, workers, timeout, idle_timeout, socket_mode, user, group, status_path, health_path,
                    ready_fd };

struct OptionName {
    std::string_view word;
    Option           option;
};

// Rows stand in the order of fastcgi_options, since names_agree compares the two index by index. A
// new option needs its word at the same place in both, or the build stops.
static constexpr std::array<OptionName, fastcgi_options.size()> option_names{{
    {"--fastcgi", Option::fastcgi},
    {"--workers", Option::workers},
    {"--timeout", Option::timeout},
    {"--idle-timeout", Option::idle_timeout},
    {"--socket-mode", Option::socket_mode},
    {"--user", Option::user},
    {"--group", Option::group},
    {"--status-path", Option::status_path},
    {"--health-path", Option::health_path},
    {"--ready-fd", Option::ready_fd},
}};

static constexpr bool names_agree()
{
    for (std::size_t i = 0; i < option_names.size(); ++i) {
        if (option_names[i].word != fastcgi_options[i])
            return false;
    }
    return true;
}
static_assert(names_agree(), "one option for each word the synopsis names");

// The whole word must match: "--timeout=30" is Option::none, as a value comes only as the next
// word.
static Option option_of(std::string_view word)
{
    for (const OptionName &name : option_names) {
        if (word == name.word)
            return name.option;
    }
    return Option::none;
}

// Takes one option's value; the complaint when it is wrong, else empty.
static std::string_view take_value(Option option, std::string_view value, FastcgiOptions &options)
{
    switch (option) {
    // Only the text is kept. The parse here is for its complaint, so that a bad address is refused
    // before any socket is made; open_fastcgi_socket parses the text again.
    case Option::fastcgi: {
        options.address = value;
        ListenAddress parsed;
        return parse_listen_address(value, parsed);
    }
    case Option::workers:
        options.workers = count_up_to(value, max_workers);
        return options.workers != 0 ? std::string_view() : bad_workers;
    case Option::timeout:
        options.timeout = count_up_to(value, max_timeout_seconds);
        return options.timeout != 0 ? std::string_view() : bad_timeout;
    case Option::idle_timeout:
        options.idle_timeout = count_up_to(value, max_timeout_seconds);
        return options.idle_timeout != 0 ? std::string_view() : bad_idle_timeout;
    case Option::socket_mode:
        options.socket_mode = octal_mode(value);
        return options.socket_mode >= 0 ? std::string_view() : bad_mode;
    case Option::user:
        options.user = value;
        return value.empty() ? bad_account : std::string_view();
    case Option::group:
        options.group = value;
        return value.empty() ? bad_account : std::string_view();
    case Option::status_path:
        options.status_path = value;
        return valid_status_path(value) ? std::string_view() : bad_status_path;
    case Option::health_path:
        options.health_path = value;
        return valid_status_path(value) ? std::string_view() : bad_health_path;
    // A refused number comes back as 0, which falls below min_ready_fd just as 1 and 2 do, so one
    // test turns them all into -1.
    case Option::ready_fd: {
        int fd = count_up_to(value, max_ready_fd);
        options.ready_fd = fd >= min_ready_fd ? fd : -1;
        return options.ready_fd >= 0 ? std::string_view() : bad_ready_fd;
    }
    case Option::none:
        break;
    }
    return "unknown option";
}

OptionsResult parse_fastcgi_options(int argc, char **argv, bool stdin_listens,
                                    FastcgiOptions &options, std::string_view &complaint)
{
    // Callers pass the struct with its numbers unset. Zero suits workers (serve in this process),
    // but mode 0 and descriptor 0 are real values, so "not given" is -1 for those two.
    options = {};
    options.timeout = default_timeout_seconds;
    options.idle_timeout = default_idle_timeout_seconds;
    options.socket_mode = -1;
    options.ready_fd = -1;
    complaint = {};
    // One known word anywhere makes the command line FastCGI's: "x --workers 2" is then refused
    // for "x", not run as CGI.
    bool ours = false;
    for (int i = 1; i < argc; ++i)
        ours = ours || option_of(argv[i]) != Option::none;
    // Words of some other use, or none at all on an ordinary input: CGI.
    if (!ours && (argc > 1 || !stdin_listens))
        return OptionsResult::not_fastcgi;

    // Each turn uses up two words, and the second is a value whatever it looks like: in "--user
    // --group www", "--group" becomes the user and "www" is refused as unknown. An option given
    // twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        Option option = option_of(argv[i]);
        if (option == Option::none) {
            complaint = "there is no such option";
            // Kept raw and apart from the complaint, because fastcgi_main escapes the word before
            // printing it.
            options.unknown = argv[i];
            return OptionsResult::bad;
        }
        // A missing value is refused as an empty one is.
        std::string_view value = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
        complaint = take_value(option, value, options);
        if (!complaint.empty())
            return OptionsResult::bad;
    }
    if (options.address.empty() && !stdin_listens) {
        complaint = "no socket: give --fastcgi ADDRESS, or start the program on a listening socket";
        return OptionsResult::bad;
    }
    if (options.socket_mode >= 0 && !options.address.starts_with("unix:")) {
        complaint = "--socket-mode is for a socket the program makes: --fastcgi unix:/path";
        return OptionsResult::bad;
    }
    if (!options.group.empty() && options.user.empty()) {
        complaint = "--group goes with --user";
        return OptionsResult::bad;
    }
    // The first test is needed because two paths not given are both empty and would compare equal.
    if (!options.health_path.empty() && options.health_path == options.status_path) {
        complaint = "--health-path and --status-path need paths of their own";
        return OptionsResult::bad;
    }
    return OptionsResult::fastcgi;
}

