// FastCGI mode: one long-lived process, or a few, serving every gateway
// name, request after request, on a socket a web server connects to.
#pragma once

#include <cstddef>
#include <string_view>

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
inline constexpr int max_socket_mode = 0777;        // permission bits alone
inline constexpr int account_socket_mode = 0660;    // with --user: the account and its group may connect

enum class OptionsResult {
    not_fastcgi = 0,  // nothing asks for FastCGI: the program runs as CGI
    fastcgi     = 1,  // serve FastCGI as the options say
    bad         = 2,  // FastCGI asked for, but the options are wrong
};

struct FastcgiOptions {
    std::string_view address;      // "unix:/path" or "host:port"; empty: the socket on standard input
    int              workers;      // 0: serve in this process; N: a supervisor and N worker processes
    int              timeout;      // seconds a request may take to arrive, and a write to be taken
    int              socket_mode;  // the unix socket's mode; -1: as the umask leaves it
    std::string_view user;         // the account to serve as, after binding; empty: this one
    std::string_view group;        // its group; empty: the account's own
    std::string_view status_path;  // the script name the status page is asked at; empty: no page
};

// Reads --fastcgi ADDRESS, --workers N, --timeout SECONDS, --socket-mode
// MODE, --user NAME, --group NAME and --status-path PATH. Any other first
// word leaves the program a CGI program, unless stdin_listens says the
// FastCGI way started it.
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

// Accepts and serves requests on a listening socket until SIGTERM (or
// SIGINT): a request in progress is finished first, for at most `timeout`
// seconds. A connection whose request has not arrived within `timeout`
// seconds of its start, or whose response has not moved for that long, is
// closed. 0, or 1 when the socket fails.
int run_request_loop(int listen_fd, int timeout);

// Opens the listening socket an address names: its descriptor, or -1.
int open_fastcgi_socket(std::string_view address);

// --- workers ---

// Runs `workers` processes, each a request loop on listen_fd, replaces one
// that dies, and on SIGTERM passes the signal on and waits for them all, for
// at most `timeout` seconds.
int run_workers(int listen_fd, int workers, int timeout);
