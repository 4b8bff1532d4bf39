// FastCGI mode: one long-lived process, or a few, serving every gateway
// name, request after request, on a socket a web server connects to.
#pragma once

#include <array>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/socket.h>

#include "gateway/document.h"
#include "gateway/exchange.h"
#include "request/log.h"
#include "request/output.h"
#include "request/request.h"

// --- options ---

inline constexpr int max_workers = 256;         // more processes than this is a typing error
inline constexpr int listen_backlog = 1024;     // connections the kernel queues for the workers
inline constexpr std::size_t max_socket_path_bytes = 107;  // a unix socket's path, as sockaddr_un holds it
inline constexpr int max_port = 65535;
inline constexpr int default_timeout_seconds = 30;  // for a request to arrive, and for each write of its response
inline constexpr int max_timeout_seconds = 3600;    // longer than an hour is a typing error
// An idle kept connection is closed after this long: longer than the
// keepalive_timeout of nginx's upstream (60 s unless set), so that nginx
// always closes first and never sends a request on a connection closing under it.
inline constexpr int default_idle_timeout_seconds = 120;
inline constexpr int max_socket_mode = 0777;        // permission bits alone
inline constexpr int account_socket_mode = 0660;    // with --user: the account and its group may connect
inline constexpr int min_ready_fd = 3;              // 0 to 2 are the socket and the process's own output
inline constexpr int max_ready_fd = 1023;

enum class OptionsResult {
    not_fastcgi = 0,  // nothing asks for FastCGI: the program runs as CGI
    fastcgi     = 1,  // serve FastCGI as the options say
    bad         = 2,  // FastCGI asked for, but the options are wrong
};

struct FastcgiOptions {
    std::string_view address;       // "unix:/path", "host:port" or "[host]:port"; empty: the socket on standard input
    int              workers;       // 0: serve in this process; N: a supervisor and N worker processes
    int              timeout;       // seconds a request may take to arrive, and a write to be taken
    int              idle_timeout;  // seconds a kept connection may stay idle between requests
    int              socket_mode;   // the unix socket's mode; -1: as the umask leaves it
    std::string_view user;          // the account to serve as, after binding; empty: this one
    std::string_view group;         // its group; empty: the account's own
    std::string_view status_path;   // the script name the status page is asked at; empty: no page
    std::string_view health_path;   // the script name the health check is asked at; empty: none
    int              ready_fd;      // the descriptor told once the workers serve; -1: none
    std::string_view unknown;       // the word that is no option, when that is the complaint
};

// Every option of FastCGI mode, and the synopsis that shows them.
inline constexpr std::array<std::string_view, 10> fastcgi_options{
    "--fastcgi", "--workers", "--timeout", "--idle-timeout", "--socket-mode",
    "--user", "--group", "--status-path", "--health-path", "--ready-fd"};
inline constexpr std::string_view fastcgi_synopsis =
    "tessaline --fastcgi unix:/path | --fastcgi host:port | --fastcgi [v6]:port\n"
    "          [--workers N] [--timeout SECONDS] [--idle-timeout SECONDS] [--socket-mode MODE]\n"
    "          [--user NAME [--group NAME]] [--status-path PATH] [--health-path PATH] [--ready-fd N]\n";

// Reads --fastcgi ADDRESS, --workers N, --timeout SECONDS, --idle-timeout
// SECONDS, --socket-mode MODE, --user NAME, --group NAME, --status-path PATH,
// --health-path PATH and --ready-fd N. Any other first word leaves the
// program a CGI program, unless stdin_listens says the FastCGI way started it.
OptionsResult parse_fastcgi_options(int argc, char **argv, bool stdin_listens,
                                    FastcgiOptions &options, std::string_view &complaint);

// True when standard input is a socket that listens (spawn-fcgi, systemd,
// mod_fcgid and lighttpd start a FastCGI program so).
bool stdin_is_listening_socket();

// True when the options or the standard input ask for FastCGI (a caller
// asks only when GATEWAY_INTERFACE is unset).
bool wants_fastcgi(int argc, char **argv);
// Serves FastCGI as the options say and gives the exit status: 2 for wrong
// options, 1 when the socket cannot be opened; -1 when nothing asked for it.
int fastcgi_main(int argc, char **argv);

// --- the listening socket ---

// An address --fastcgi names, ready for bind.
struct ListenAddress {
    sockaddr_storage address;
    socklen_t        size;
};

// Reads "unix:/path", "a.b.c.d:port" or "[v6]:port" (numeric hosts only):
// the complaint when it is none of them, else empty.
std::string_view parse_listen_address(std::string_view text, ListenAddress &parsed);

// Whose the listening socket is decides how a stop treats it.
enum class ListenerKind : std::uint8_t {
    handed,  // standard input: systemd's, spawn-fcgi's or the web server's, left as it is
    local,   // a unix socket this process made
    tcp,     // a TCP socket this process made
};

// Opens the listening socket an address names: its descriptor, or -1 with
// errno set. A socket file left at the path by a process that has gone is
// replaced; a live socket, or anything else, is left alone.
int open_fastcgi_socket(std::string_view address);

// Takes no more connections on a unix socket this process made, while those
// the kernel has queued can still be accepted; any other is left as it is.
void stop_intake(int listen_fd, ListenerKind kind);

// --- readiness ---

// Tells systemd (NOTIFY_SOCKET) and the --ready-fd descriptor that the
// process serves; once.
void tell_ready(int ready_fd);
// Tells systemd the process is stopping.
void tell_stopping();

// --- the request loop ---

// What a worker serves every request in: the exchange, reused request after
// request, the buffers it writes and reads through, the trees it keeps, and
// the settings of the process's own environment, read once at its start.
struct LoopRoom {
    Exchange     exchange;
    OutputBuffer output;
    ReadBlock    documents;
    TreeCache    trees;
    Settings     process_settings = default_settings;
    bool         settings_read = false;
};

// One request as the loop hands it to the gateway: its parameters (a
// "NAME=value" list ending with a null), where its body comes from and
// where its response and its log lines go, and the worker's room (null: one
// is made for the request alone).
struct LoopRequest {
    char        **params;
    InputSource   input;
    void         *input_target;
    OutputSink    output;
    void         *output_target;
    LogSink       log;
    void         *log_target;
    LoopRoom     *room = nullptr;
};

// Serves one request as a CGI process started for it would (or, asked at
// the status page's path, with the status page), with SCRIPT_NAME as the
// program's name, but for what a peer may not decide: a request without
// DOCUMENT_ROOT is "Not Found", and of the settings it carries only those a
// request may give count (SettingReach::request); the others come from the
// process's environment. Logs unless the process's TESSALINE_LOG is off.
// Leaves nothing of it behind. 0, or -1 when the form data failed (nothing
// written).
int serve_loop_request(const LoopRequest &request);

// How the request loop runs.
struct LoopSettings {
    int              listen_fd;
    ListenerKind     listener;
    int              timeout;       // seconds, as FastcgiOptions
    int              idle_timeout;  // seconds, as FastcgiOptions
    std::string_view health_path;   // empty: none
    void           (*ready)();      // called once the loop waits for connections
    void           (*stopping)();   // called once when a stop begins; may be null
};

// The connections one process holds at most. libfcgi waits with select()
// while it closes a connection, so every descriptor must stay below
// FD_SETSIZE: the connections and what the gateway opens beside them.
inline constexpr std::size_t max_connections = 768;

// Accepts connections on the listening socket and serves the requests that
// come on them, whichever connection has one, until SIGTERM (or SIGINT):
// then it takes no new connection, serves those it holds and those the
// kernel has queued for a socket it made, and ends, within `timeout`
// seconds of the signal. A connection whose request has not arrived within
// `timeout` seconds of its start (or, on a kept connection, of the request's
// first bytes), or whose response has not moved for that long, is closed;
// so is a kept connection idle for `idle_timeout`. 0, or 1 when the socket fails.
int run_request_loop(const LoopSettings &settings);

// --- workers ---

// Runs `workers` processes, each a request loop, replaces one that dies, and
// on SIGTERM passes the signal on and waits for them all, for at most the
// timeout; tells its readiness once every worker waits for connections.
int run_workers(const LoopSettings &settings, int workers, int ready_fd);
