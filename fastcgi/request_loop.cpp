#include "fastcgi/fastcgi.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fcgiapp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi/status.h"
#include "gateway/answer.h"
#include "gateway/exchange.h"
#include "request/output.h"

// One DOCUMENT_ROOT, and an absolute one: with two, the request layer and
// this check could each read a different one, and a relative root would be
// resolved against wherever the process happens to run.
static bool names_document_root(char **params)
{
    constexpr std::string_view name = "DOCUMENT_ROOT=";
    std::string_view root;
    int named = 0;
    for (; *params; ++params) {
        std::string_view entry(*params);
        if (entry.starts_with(name)) {
            root = entry.substr(name.size());
            ++named;
        }
    }
    return named == 1 && root.starts_with('/');
}

// The process's own settings, read from its environment once: they are the
// same for every request it serves.
static const Settings &process_settings(LoopRoom &room)
{
    if (!room.settings_read) {
        read_settings(room.process_settings, environ, SettingReach::server);
        room.settings_read = true;
    }
    return room.process_settings;
}

// The request's exchange: its variables, the process's settings with those a
// request may give taken from its parameters, its streams and the room's.
static Exchange &start_exchange(LoopRoom &room, const LoopRequest &request)
{
    Exchange &x = room.exchange;
    read_request_env(x.request, request.params);
    read_server_env(x.server, request.params);
    x.settings = process_settings(room);
    read_settings(x.settings, request.params, SettingReach::request);
    output_to(x.out, room.output.bytes, request.output, request.output_target);
    x.log = {request.log, request.log_target, true};
    x.read_block = room.documents.bytes;
    x.tree_cache = &room.trees;
    return x;
}

// Decodes the form the request carries, as a CGI program does, and gives it
// back at once: the gateway reads none of it, but a body that cannot be read
// fails the request.
static int read_form(Exchange &x, const LoopRequest &request)
{
    if (form_too_large(x.request, x.settings.max_body))
        return 0;  // left unread: the gateway answers it
    CgiRequest form{x.request, {}, false};
    int result = decode_request_form(form, {request.input, request.input_target, -1}, x.settings.max_body);
    x.request = form.env;
    release_request(form);
    return result;
}

int serve_loop_request(const LoopRequest &request)
{
    std::unique_ptr<LoopRoom> own;
    if (!request.room)
        own = std::make_unique<LoopRoom>();
    LoopRoom &room = request.room ? *request.room : *own;
    Exchange &x = start_exchange(room, request);
    int result = 0;
    std::string_view script_name = x.request.script_name;
    Outcome outcome = Outcome::status;
    if (asks_for_status(script_name)) {
        // Answered from the counters alone: no file is named or read.
        send_status_page(x.out, x.request.query_string);
    } else if (!names_document_root(request.params)) {
        // Without a root every file the peer names could be served: nothing is.
        log_failure(x, LogReason::no_document_root, 0);
        answer_not_found(x.answer);
        write_cgi_head(x);
        send_answer_body(x);
        outcome = Outcome::refused;
    } else if (read_form(x, request) != 0) {
        result = -1;  // nothing written: the web server reports the failure
        x.out.used = 0;
        outcome = Outcome::failed;
    } else {
        // The gateway names the program by the script name the server was
        // asked for; a file path would show where the gateway lies.
        gateway_main(x, script_name);
        outcome = outcome_of(x.answer.kind);
    }
    output_flush(x.out);
    if (x.out.failed)
        log_failure(x, LogReason::write_failed, x.out.error);
    count_status_request(outcome, script_name);
    // Nothing of the request may reach the next: its texts go with it.
    x.request = {};
    x.server = {};
    x.settings = default_settings;
    x.log = {};
    return result;
}

// --- deadlines ---
//
// libfcgi reads and writes on a blocking connection without any bound, so a
// peer that sends half a request, trickles it, or never takes its response
// would hold the worker for ever. A timer bounds each connection instead:
// its signal shuts the connection down, the read or write that waits fails
// at once, and the loop goes on to the next connection. Reads and writes are
// restarted after the signal (SA_RESTART), so a signal alone never fails one.

// What the worker waits for, as the timer sees it.
enum class Phase : int {
    idle    = 0,  // no connection in hand
    reading = 1,  // the request's records must all have arrived by `arrival`
    writing = 2,  // the response must move at least once every timeout
};

// Shared by the loop and its signal handlers: every field is lock-free.
struct Deadlines {
    std::atomic<int>          connection{-1};  // the connection in hand, -1 none
    std::atomic<Phase>        phase{Phase::idle};
    std::atomic<std::int64_t> arrival{0};      // ns: when the request's records must be in
    std::atomic<std::int64_t> moved{0};        // ns: when the response last moved
    std::atomic<std::int64_t> stop{0};         // ns: SIGTERM's end of grace; 0 before SIGTERM
    std::atomic<bool>         armed{false};    // the timer is set to fire
    std::int64_t              timeout{0};      // ns
    timer_t                   timer{};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<Phase>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

static Deadlines deadlines;

inline constexpr std::int64_t nanoseconds_per_second = 1000 * 1000 * 1000;

static std::int64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanoseconds_per_second + now.tv_nsec;
}

static void arm_timer(std::int64_t at)
{
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / nanoseconds_per_second);
    when.it_value.tv_nsec = static_cast<long>(at % nanoseconds_per_second);
    timer_settime(deadlines.timer, TIMER_ABSTIME, &when, nullptr);
}

// Makes sure the timer fires by `at`. A timer already set fires no later than
// that: every deadline is some moment already past plus the one timeout.
static void arm_by(std::int64_t at)
{
    if (!deadlines.armed.exchange(true))
        arm_timer(at);
}

// The timer's signal: a connection past its deadline is shut down, and the
// timer is set again for the next deadline, if any.
static void on_deadline(int)
{
    int saved_errno = errno;
    std::int64_t now = monotonic_now();
    std::int64_t stop = deadlines.stop;
    if (stop != 0 && now >= stop)
        _exit(0);  // SIGTERM's grace is over
    std::int64_t due = 0;
    if (deadlines.phase == Phase::reading)
        due = deadlines.arrival;
    else if (deadlines.phase == Phase::writing)
        due = deadlines.moved + deadlines.timeout;
    if (due != 0 && now >= due) {
        ::shutdown(deadlines.connection, SHUT_RDWR);
        due = 0;
    }
    std::int64_t next = due == 0 || (stop != 0 && stop < due) ? stop : due;
    if (next != 0)
        arm_timer(next);
    else
        deadlines.armed = false;
    errno = saved_errno;
}

// The records of the next request on the connection in hand are due within
// the timeout from now.
static void expect_request()
{
    std::int64_t arrival = monotonic_now() + deadlines.timeout;
    deadlines.arrival = arrival;
    deadlines.phase = Phase::reading;
    arm_by(arrival);
}

static void response_moved()
{
    deadlines.moved = monotonic_now();
    deadlines.phase = Phase::writing;
}

static void connection_ended()
{
    deadlines.phase = Phase::idle;
    deadlines.connection = -1;
}

static bool start_deadline_timer(int timeout)
{
    deadlines.timeout = std::int64_t{timeout} * nanoseconds_per_second;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    return timer_create(CLOCK_MONOTONIC, &event, &deadlines.timer) == 0;
}

// --- one request's streams ---

static std::ptrdiff_t read_fastcgi_body(void *stream, char *bytes, std::size_t n)
{
    auto *in = static_cast<FCGX_Stream *>(stream);
    int got = FCGX_GetStr(bytes, n > INT_MAX ? INT_MAX : static_cast<int>(n), in);
    if (got > 0)
        return got;
    return FCGX_GetError(in) != 0 ? -1 : 0;
}

// libfcgi writes a record each time its buffer fills: the bytes are handed
// over a record's worth at a time, so that each record taken counts as the
// response moving.
inline constexpr std::size_t record_bytes = 8 * 1024 - 8;

static bool write_fastcgi_output(void *stream, const char *bytes, std::size_t n)
{
    auto *out = static_cast<FCGX_Stream *>(stream);
    response_moved();
    while (n > 0) {
        int chunk = static_cast<int>(n < record_bytes ? n : record_bytes);
        if (FCGX_PutStr(bytes, chunk, out) != chunk)
            return false;  // the server or its client has gone
        response_moved();
        bytes += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

// A line for the web server's error log goes on the request's FCGI_STDERR;
// once the connection has failed, on the process's own standard error.
static void log_to_fastcgi(void *stream, LogReason reason, std::string_view line)
{
    auto *err = static_cast<FCGX_Stream *>(stream);
    if (reason == LogReason::write_failed || FCGX_PutStr(line.data(), static_cast<int>(line.size()), err) < 0 ||
        FCGX_PutChar('\n', err) < 0)
        log_to_stderr(nullptr, reason, line);
}

// A kept connection carries the next request right after this one's body:
// what the gateway left unread of the body is read to its end, or, past
// this many bytes, the connection is closed after the response instead (and
// libfcgi reads the rest as it closes).
inline constexpr std::size_t max_drained_bytes = 1024 * 1024;

// Reads what the gateway left of the body, up to max_drained_bytes: true
// when its end came, false past the limit, after its deadline or on an error.
static bool drain_body(FCGX_Stream *in)
{
    if (monotonic_now() >= deadlines.arrival)
        return false;  // the rest of it came too late
    static std::array<char, 16 * 1024> scrap;
    std::size_t drained = 0;
    while (drained <= max_drained_bytes) {
        int got = FCGX_GetStr(scrap.data(), static_cast<int>(scrap.size()), in);
        if (got <= 0)
            return FCGX_GetError(in) == 0;
        drained += static_cast<std::size_t>(got);
    }
    return false;
}

// The end of a request: what is left of its body, then its last records and
// the connection's close, each bounded as the request's reads and writes are.
static void finish_request(FCGX_Request &request, int status)
{
    deadlines.phase = Phase::reading;
    if (request.keepConnection && !drain_body(request.in))
        request.keepConnection = 0;
    // Idle before the request's last records go out: a server that has them
    // may ask for the status page at once, and must find the worker so.
    mark_worker_busy(false);
    FCGX_SetExitStatus(status, request.out);
    response_moved();
    FCGX_FClose(request.err);
    FCGX_FClose(request.out);
    // The peer's close, or its next request, is due within the timeout too.
    expect_request();
    // libfcgi reads a connection it closes to its end first, lest data left
    // unread reset it and lose the response's tail. Once the body's end has
    // come nothing is left, and the connection is closed at once.
    if (!request.keepConnection && drain_body(request.in))
        FCGX_Detach(&request);
    FCGX_Finish_r(&request);
}

// SIGTERM ends the process at once when it waits for a request, and after
// the response, or the timeout, when it is serving one.
static volatile std::sig_atomic_t serving = 0;
static volatile std::sig_atomic_t stopping = 0;

static void stop_after_request(int)
{
    stopping = 1;
    if (!serving)
        _exit(0);
    if (deadlines.stop == 0) {
        std::int64_t stop = monotonic_now() + deadlines.timeout;
        deadlines.stop = stop;
        arm_by(stop);
    }
}

// A reader that has gone makes a write fail instead of ending the process.
static void ignore_broken_pipe(int) {}

static void install_loop_signals()
{
    struct sigaction stop{};
    stop.sa_handler = stop_after_request;
    stop.sa_flags = SA_RESTART;  // a signal never cuts a read or write of a request short
    sigemptyset(&stop.sa_mask);
    sigaddset(&stop.sa_mask, SIGALRM);  // the handlers share the timer: one at a time
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction deadline{};
    deadline.sa_handler = on_deadline;
    deadline.sa_flags = SA_RESTART;
    sigemptyset(&deadline.sa_mask);
    sigaddset(&deadline.sa_mask, SIGTERM);
    sigaddset(&deadline.sa_mask, SIGINT);
    sigaction(SIGALRM, &deadline, nullptr);
    struct sigaction pipe{};
    pipe.sa_handler = ignore_broken_pipe;
    sigaction(SIGPIPE, &pipe, nullptr);
}

// Accept fails for want of descriptors or memory for a while under load;
// anything else means the socket is unusable.
static bool accept_may_recover(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO;
}

// libfcgi's own accept would hold back the moment a connection starts, and
// with it the start of its deadline: the loop accepts, and libfcgi reads the
// request from the connection it is given. As libfcgi does, a TCP peer must
// be listed in FCGI_WEB_SERVER_ADDRS (comma-separated) when that is set.
static bool peer_listed(const sockaddr_in &peer, std::string_view listed)
{
    std::array<char, INET_ADDRSTRLEN> text{};
    if (!inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()))
        return false;
    std::string_view address(text.data());
    while (!listed.empty()) {
        std::size_t comma = listed.find(',');
        if (listed.substr(0, comma) == address)
            return true;
        listed = comma == std::string_view::npos ? std::string_view() : listed.substr(comma + 1);
    }
    return false;
}

// The next connection, or -1 with errno set.
static int accept_connection(int listen_fd, const char *web_server_addresses)
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0 || peer.sin_family != AF_INET)
            return fd;
        int on = 1;  // records go out as they are written: nothing waits for a reply
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!web_server_addresses || peer_listed(peer, web_server_addresses))
            return fd;
        ::close(fd);
    }
}

int run_request_loop(int listen_fd, int timeout)
{
    install_loop_signals();
    if (FCGX_Init() != 0 || !start_deadline_timer(timeout))
        return 1;
    // The worker's room, kept from request to request.
    auto room = std::make_unique<LoopRoom>();
    const char *web_server_addresses = std::getenv("FCGI_WEB_SERVER_ADDRS");
    FCGX_Request request;
    // No listening socket of libfcgi's own: when a connection ends, its
    // accept fails at once and hands control back to the loop.
    if (FCGX_InitRequest(&request, -1, 0) != 0)
        return 1;
    join_status_board();
    while (!stopping) {
        if (request.ipcFd < 0) {
            int fd = accept_connection(listen_fd, web_server_addresses);
            if (fd < 0) {
                if (!accept_may_recover(errno))
                    return 1;
                timespec pause{0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
                continue;
            }
            // Kept, as libfcgi holds a connection it serves: its accept
            // would otherwise close it before reading.
            request.ipcFd = fd;
            request.keepConnection = 1;
            deadlines.connection = fd;
        }
        expect_request();
        if (FCGX_Accept_r(&request) < 0) {  // the connection broke off, or its request came too late
            connection_ended();
            continue;
        }
        serving = 1;
        mark_worker_busy(true);
        LoopRequest loop{request.envp, read_fastcgi_body, request.in,  write_fastcgi_output,
                         request.out,  log_to_fastcgi,    request.err, room.get()};
        int status = serve_loop_request(loop);
        finish_request(request, status);
        if (request.ipcFd < 0)
            connection_ended();
        serving = 0;
    }
    return 0;
}

int open_fastcgi_socket(std::string_view address)
{
    std::string path(address.starts_with("unix:") ? address.substr(5) : address);
    return FCGX_OpenSocket(path.c_str(), listen_backlog);
}
