#include "fastcgi/fastcgi.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fastcgi/status.h"

// A word of the command line as a message shows it: bytes outside printable
// ASCII as \xHH, so that a word cannot forge a line of the log.
static std::string shown_word(std::string_view word)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    for (char c : word) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The line is built whole first, so that it goes out in one write.
static void complain(std::string_view what, std::string_view detail)
{
    std::string line = "tessaline: ";
    line.append(what);
    if (!detail.empty())
        line.append(": ").append(detail);
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A setting of the process's environment, which every request it serves
// would take, with a value it refuses: the start fails.
static void refuse_setting(void *refused, const SettingRow &row, std::string_view value)
{
    complain(refused_setting_text(row, row.env, value), "");
    *static_cast<bool *>(refused) = true;
}

bool wants_fastcgi(int argc, char **argv)
{
    FastcgiOptions options;
    std::string_view complaint;
    return parse_fastcgi_options(argc, argv, stdin_is_listening_socket(), options, complaint) !=
           OptionsResult::not_fastcgi;
}

// The account --user and --group name, read from /etc/passwd and /etc/group
// themselves: the program may be linked statically, and the C library's
// name services then cannot load the modules a machine may list besides
// the files.
inline constexpr std::size_t max_groups = 64;  // the groups an account may serve in

struct Account {
    uid_t                            uid;
    gid_t                            gid;
    std::array<gid_t, max_groups>    groups;  // the group, then those that list the account
    std::size_t                      group_count;
};

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Looks the account up before anything is bound; a complaint when it fails.
static std::string find_account(const FastcgiOptions &options, Account &account)
{
    std::string user(options.user), group(options.group);
    File users(std::fopen("/etc/passwd", "re"));
    const passwd *entry = nullptr;
    while (users && (entry = ::fgetpwent(users.get())) && user != entry->pw_name) {
    }
    if (!entry)
        return "no such user: " + user;
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    if (account.uid == 0)
        return "--user names root: give an account of its own";
    File groups(std::fopen("/etc/group", "re"));
    bool group_found = group.empty();
    std::size_t count = 1;
    for (const ::group *named; groups && (named = ::fgetgrent(groups.get()));) {
        if (!group.empty() && group == named->gr_name) {
            account.gid = named->gr_gid;
            group_found = true;
        }
        for (char **member = named->gr_mem; *member; ++member) {
            if (user != *member)
                continue;
            if (count == max_groups)
                return "the account is in more than 64 groups";
            account.groups[count++] = named->gr_gid;
        }
    }
    static_assert(max_groups == 64, "the complaint names the limit");
    if (!group_found)
        return "no such group: " + group;
    account.groups[0] = account.gid;
    account.group_count = count;
    return {};
}

// Gives up root for the account, groups first; true when root cannot be had back.
static bool become(const Account &account)
{
    return ::setgroups(account.group_count, account.groups.data()) == 0 && ::setgid(account.gid) == 0 &&
           ::setuid(account.uid) == 0 && ::setuid(0) != 0 && ::geteuid() == account.uid;
}

// Opens the socket the options name, with the mode they ask for, and gives a
// unix socket to the account the program will serve as.
static int open_socket(const FastcgiOptions &options, const Account *account)
{
    int mode = options.socket_mode >= 0 ? options.socket_mode : account ? account_socket_mode : -1;
    // The umask makes the socket with its mode, so that it is never open wider.
    mode_t old_umask = mode >= 0 ? ::umask(static_cast<mode_t>(~mode & 0777)) : 0;
    int fd = open_fastcgi_socket(options.address);
    int saved_errno = errno;
    if (mode >= 0)
        ::umask(old_umask);
    if (fd >= 0 && account && options.address.starts_with("unix:")) {
        std::string path(options.address.substr(5));
        if (::chown(path.c_str(), account->uid, account->gid) != 0) {
            saved_errno = errno;
            ::close(fd);
            fd = -1;
        }
    }
    errno = saved_errno;
    return fd;
}

// The descriptor --ready-fd names, for the one process that serves without workers.
static int ready_fd = -1;

static void ready_alone()
{
    tell_ready(ready_fd);
}

int fastcgi_main(int argc, char **argv)
{
    FastcgiOptions options;
    std::string_view complaint;
    OptionsResult parsed = parse_fastcgi_options(argc, argv, stdin_is_listening_socket(), options, complaint);
    if (parsed == OptionsResult::not_fastcgi)
        return -1;
    if (parsed == OptionsResult::bad) {
        if (!options.unknown.empty())
            complain(std::string("there is no option ").append(shown_word(options.unknown)), "");
        else
            complain(complaint, "");
        std::string usage;
        for (std::string_view rest = fastcgi_synopsis; !rest.empty();) {
            std::size_t end = rest.find('\n') + 1;
            usage.append(usage.empty() ? "usage: " : "       ").append(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        (void)!::write(STDERR_FILENO, usage.data(), usage.size());
        return 2;
    }
    // A hangup (logrotate's, or an administrator's) is no stop, and a reader
    // that has gone never ends the process: its write fails instead.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (options.ready_fd >= 0 && ::fcntl(options.ready_fd, F_GETFD) < 0) {
        complain("--ready-fd names no open descriptor", std::to_string(options.ready_fd));
        return 2;
    }
    // A value the process's own settings cannot take ends the start, named.
    Settings checked = default_settings;
    bool refused = false;
    read_settings(checked, environ, SettingReach::server, refuse_setting, &refused);
    if (refused)
        return 2;
    // A gateway serving as root could read every file of the machine.
    bool root = ::geteuid() == 0;
    if (root && options.user.empty()) {
        complain("will not serve FastCGI as root, which could read every file of the machine: "
                 "give --user NAME (and --group NAME) for the account to serve as", "");
        return 2;
    }
    if (!root && !options.user.empty()) {
        complain("--user needs the program started as root", "");
        return 2;
    }
    Account account{};
    if (root) {
        std::string wrong = find_account(options, account);
        if (!wrong.empty()) {
            complain(wrong, "");
            return 2;
        }
    }
    int listen_fd = STDIN_FILENO;
    ListenerKind listener = ListenerKind::handed;
    if (!options.address.empty()) {
        listen_fd = open_socket(options, root ? &account : nullptr);
        if (listen_fd < 0) {
            complain(std::string("cannot listen on ").append(options.address), std::strerror(errno));
            return 1;
        }
        listener = options.address.starts_with("unix:") ? ListenerKind::local : ListenerKind::tcp;
    }
    if (root && !become(account)) {
        complain(std::string("cannot serve as ").append(options.user), std::strerror(errno));
        return 1;
    }
    // Before any worker is forked, so that they all count on the same board.
    if (!options.status_path.empty() && !start_status_page(options.status_path)) {
        complain("cannot make the status page's counters", std::strerror(errno));
        return 1;
    }
    ready_fd = options.ready_fd;
    LoopSettings settings{listen_fd,           listener,    options.timeout, options.idle_timeout,
                          options.health_path, ready_alone, tell_stopping};
    return options.workers > 0 ? run_workers(settings, options.workers, options.ready_fd)
                               : run_request_loop(settings);
}
