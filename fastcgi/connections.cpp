// The request loop: each process waits with epoll on its listening socket
// and on every connection it holds, and serves whichever connection has a
// request, start to finish, through libfcgi (one FCGX_Request for each
// connection), so that a connection the web server keeps idle holds nothing.
#include "fastcgi/fastcgi.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcgiapp.h>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi/status.h"
#include "request/log.h"

// --- deadlines of the connection in hand ---
//
// libfcgi reads and writes on a blocking connection without any bound, so a
// peer that sends half a request, trickles it, or never takes its response
// would hold the worker for ever. A timer bounds the connection being served
// instead: its signal shuts the connection down, the read or write that
// waits fails at once, and the loop goes on. Reads and writes are restarted
// after the signal (SA_RESTART), so a signal alone never fails one. The
// connections that wait meanwhile are bounded by the loop itself.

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
    std::atomic<std::int64_t> armed_for{0};    // ns: when the timer is set to fire; 0 when it is not
    std::int64_t              timeout{0};      // ns
    timer_t                   timer{};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<Phase>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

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

// Makes sure the timer fires by `at`; a timer set to fire sooner is left as
// it is, so that requests that keep coming cost no system call for it.
static void arm_by(std::int64_t at)
{
    std::int64_t set = deadlines.armed_for;
    if (set == 0 || at < set) {
        deadlines.armed_for = at;
        arm_timer(at);
    }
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
    deadlines.armed_for = next;
    if (next != 0)
        arm_timer(next);
    errno = saved_errno;
}

// The records of the request on the connection in hand are due by `arrival`.
static void expect_request(std::int64_t arrival)
{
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
    // The peer's close is due within the timeout too.
    expect_request(monotonic_now() + deadlines.timeout);
    // libfcgi reads a connection it closes to its end first, lest data left
    // unread reset it and lose the response's tail. Once the body's end has
    // come nothing is left, and the connection is closed at once.
    if (!request.keepConnection && drain_body(request.in))
        FCGX_Detach(&request);
    FCGX_Finish_r(&request);
}


// --- stopping ---

// SIGTERM (or SIGINT) starts the stop: a unix socket refuses new
// connections at once, even while every request in hand goes on; the loop
// sees the rest, as it is woken through the pipe, and the timer ends the
// process at the end of the grace.
static volatile std::sig_atomic_t stopping = 0;
static std::array<int, 2> wake{-1, -1};
static std::atomic<int> intake_fd{-1};  // the listening socket, once the loop runs
static std::atomic<ListenerKind> intake_kind{ListenerKind::handed};

static void on_stop(int)
{
    int saved_errno = errno;
    stopping = 1;
    stop_intake(intake_fd, intake_kind);
    if (deadlines.stop == 0) {
        std::int64_t stop = monotonic_now() + deadlines.timeout;
        deadlines.stop = stop;
        arm_by(stop);
    }
    char byte = 0;
    (void)!::write(wake[1], &byte, 1);  // full: a wake is already waiting
    errno = saved_errno;
}

static void install_loop_signals()
{
    struct sigaction stop{};
    stop.sa_handler = on_stop;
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
    // A reader that has gone makes a write fail instead of ending the
    // process, and a hangup (logrotate's, or an administrator's) is no stop.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

// --- accepting ---

// Accept fails for want of descriptors or memory for a while under load;
// anything else means the socket is unusable.
static bool accept_may_recover(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO;
}

// As libfcgi does, a TCP peer must be listed in FCGI_WEB_SERVER_ADDRS
// (comma-separated) when that is set.
static bool peer_listed(const sockaddr_storage &peer, std::string_view listed)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void *address = peer.ss_family == AF_INET6
                              ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr)
                              : static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
    if (!inet_ntop(peer.ss_family, address, text.data(), text.size()))
        return false;
    std::string_view name(text.data());
    while (!listed.empty()) {
        std::size_t comma = listed.find(',');
        if (listed.substr(0, comma) == name)
            return true;
        listed = comma == std::string_view::npos ? std::string_view() : listed.substr(comma + 1);
    }
    return false;
}

// The next connection the kernel has queued, or -1 with errno set (EAGAIN
// when none is). libfcgi's own accept would block, and hold back the moment
// a connection starts, from which its deadline counts.
static int accept_connection(int listen_fd, const char *web_server_addresses)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0 || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
            return fd;
        int on = 1;  // records go out as they are written: nothing waits for a reply
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!web_server_addresses || peer_listed(peer, web_server_addresses))
            return fd;
        ::close(fd);
    }
}

// --- the connections ---

enum class Held : std::uint8_t {
    free,   // the slot holds no connection
    fresh,  // accepted; its first request must be whole by `due`
    kept,   // answered and kept open; its next request must begin by `due`
};

struct Connection {
    FCGX_Request request;    // libfcgi's: the descriptor, and the request being served
    std::int64_t due;        // ns, as `held` says, before the worker's time serving others
    std::int64_t busy_then;  // the loop's busy time when due was set
    Held         held;
};

// Room for descriptors besides the connections: the listening socket, the
// loop's own, and what the gateway opens for a request.
inline constexpr std::size_t other_descriptors = 64;
inline constexpr int max_events = 64;
inline constexpr std::uint32_t listen_event = max_connections;
inline constexpr std::uint32_t wake_event = max_connections + 1;
inline constexpr std::int64_t accept_pause_ns = 10 * 1000 * 1000;  // after accept fails for want of room

struct Loop {
    const LoopSettings *settings;
    const char         *web_server_addresses;
    std::int64_t        idle;          // ns: --idle-timeout
    std::size_t         capacity;      // connections at once: max_connections, or fewer descriptors
    std::size_t         open;          // connections held
    std::array<std::uint32_t, max_connections> free_slots;
    std::size_t         free_count;
    std::int64_t        next_due;      // ns: no waiting connection is due before this
    std::int64_t        busy;          // ns spent serving, which no waiting connection is charged
    int                 epoll_fd;
    bool                listening;     // the listening socket is among the epoll set
    bool                listener_open; // this process still holds the listening socket
};

static std::array<Connection, max_connections> connections;
static Loop loop;
static std::unique_ptr<LoopRoom> room;  // what every request is served in

inline constexpr std::int64_t never = INT64_MAX;

// The connections this process may hold: its descriptors bound them too.
static std::size_t connection_capacity()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return max_connections;
    std::size_t spare = files.rlim_cur > other_descriptors ? files.rlim_cur - other_descriptors : 1;
    return spare < max_connections ? spare : max_connections;
}

// When a waiting connection is due: the time its worker spent serving other
// connections meanwhile does not count, as the connection's bytes could not
// be read then; a request that came whole is never lost to that wait.
static std::int64_t due_of(const Connection &connection)
{
    return connection.due + (loop.busy - connection.busy_then);
}

static void set_due(Connection &connection, std::int64_t due)
{
    connection.due = due;
    connection.busy_then = loop.busy;
}

static void note_due(std::int64_t due)
{
    if (due < loop.next_due)
        loop.next_due = due;
}

static void listen_again()
{
    if (loop.listening || !loop.listener_open)
        return;
    // Exclusive: a new connection wakes one waiting worker, not all.
    epoll_event event{EPOLLIN | EPOLLEXCLUSIVE, {.u32 = listen_event}};
    loop.listening = ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.settings->listen_fd, &event) == 0;
}

static void stop_listening()
{
    if (loop.listening)
        ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, loop.settings->listen_fd, nullptr);
    loop.listening = false;
}

// A slot libfcgi has closed the connection of, or that this loop closes:
// free again, and room for another connection.
static void forget(std::uint32_t slot)
{
    Connection &connection = connections[slot];
    if (connection.request.ipcFd >= 0) {
        // Nothing is owed on it: closed at once, without libfcgi's wait for
        // the peer's end.
        FCGX_Detach(&connection.request);
        FCGX_Free(&connection.request, 1);
        connection.request.ipcFd = -1;
    }
    connection.held = Held::free;
    loop.free_slots[loop.free_count++] = slot;
    --loop.open;
    if (!stopping)
        listen_again();
}

// The kept connection idle the longest, or none: the one to close when
// every slot is taken.
static std::uint32_t longest_idle()
{
    std::uint32_t found = listen_event;
    for (std::uint32_t slot = 0; slot < loop.capacity; ++slot) {
        if (connections[slot].held == Held::kept &&
            (found == listen_event || due_of(connections[slot]) < due_of(connections[found])))
            found = slot;
    }
    return found;
}

enum class Taken {
    one,     // a connection taken
    none,    // none waits (or, with every slot busy, none can be taken)
    later,   // accept failed for want of descriptors or memory: try again later
    failed,  // the socket is unusable
};

// One connection from the kernel's queue into a free slot.
static Taken take_connection(std::int64_t now)
{
    if (loop.open == loop.capacity) {
        // As nginx does with its own clients: the connection idle longest
        // makes room; when every one is busy, the queue waits.
        std::uint32_t idle = stopping ? listen_event : longest_idle();
        if (idle == listen_event) {
            stop_listening();
            return Taken::none;
        }
        forget(idle);
    }
    int fd = accept_connection(loop.settings->listen_fd, loop.web_server_addresses);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            return Taken::none;
        if (!accept_may_recover(errno))
            return Taken::failed;
        timespec pause{0, accept_pause_ns};
        nanosleep(&pause, nullptr);
        return Taken::later;
    }
    std::uint32_t slot = loop.free_slots[--loop.free_count];
    Connection &connection = connections[slot];
    // Kept, as libfcgi holds a connection it serves: it would otherwise
    // close it before reading.
    connection.request.ipcFd = fd;
    connection.request.keepConnection = 1;
    connection.held = Held::fresh;
    set_due(connection, now + deadlines.timeout);
    ++loop.open;
    note_due(connection.due);
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.u32 = slot}};
    if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        forget(slot);
    return Taken::one;
}

// --- serving ---

// The health check's answers: the process serves, or it drains.
inline constexpr std::string_view health_ok = "Content-Type: text/plain\nCache-Control: no-store\n\nok\n";
inline constexpr std::string_view health_draining =
    "Status: 503 Service Unavailable\nContent-Type: text/plain\nCache-Control: no-store\n\ndraining\n";

static bool asks_for_health(const FCGX_Request &request)
{
    if (loop.settings->health_path.empty())
        return false;
    const char *script_name = FCGX_GetParam("SCRIPT_NAME", request.envp);
    return script_name && loop.settings->health_path == script_name;
}

// Serves the request that has begun to arrive on the connection, whole, and
// keeps the connection for the next one when the peer asked for that.
static void serve_connection(std::uint32_t slot)
{
    Connection &connection = connections[slot];
    FCGX_Request &request = connection.request;
    deadlines.connection = request.ipcFd;
    // A fresh connection's request is due by its own deadline; a kept one's
    // within the timeout of its first bytes, which have just come.
    std::int64_t began = monotonic_now();
    expect_request(connection.held == Held::fresh ? due_of(connection) : began + deadlines.timeout);
    if (FCGX_Accept_r(&request) < 0) {
        // The peer went, broke off inside its records, or was too late:
        // libfcgi has closed the connection.
        connection_ended();
        forget(slot);
        loop.busy += monotonic_now() - began;
        return;
    }
    mark_worker_busy(true);
    int status = 0;
    if (asks_for_health(request)) {
        std::string_view answer = stopping ? health_draining : health_ok;
        write_fastcgi_output(request.out, answer.data(), answer.size());
    } else {
        LoopRequest served{request.envp, read_fastcgi_body, request.in,  write_fastcgi_output,
                           request.out,  log_to_fastcgi,    request.err, room.get()};
        status = serve_loop_request(served);
    }
    // A process that stops keeps no connection.
    if (stopping)
        request.keepConnection = 0;
    finish_request(request, status);
    connection_ended();
    std::int64_t ended = monotonic_now();
    loop.busy += ended - began;
    if (request.ipcFd < 0) {
        forget(slot);
        return;
    }
    connection.held = Held::kept;
    set_due(connection, ended + loop.idle);
    note_due(connection.due);
}

// Closes the waiting connections past their deadlines: a fresh one whose
// request has not come, a kept one idle too long.
static void close_overdue(std::int64_t now)
{
    loop.next_due = never;
    for (std::uint32_t slot = 0; slot < loop.capacity; ++slot) {
        Connection &connection = connections[slot];
        if (connection.held == Held::free)
            continue;
        std::int64_t due = due_of(connection);
        if (due <= now)
            forget(slot);
        else
            note_due(due);
    }
}

// The stop: no new connection is taken, and the kept connections that have
// no request on the way are closed (the web server opens another, which goes
// to another process or host). Those with a request waiting are served.
static void begin_stop()
{
    if (loop.settings->stopping)
        loop.settings->stopping();
    stop_intake(loop.settings->listen_fd, loop.settings->listener);  // a stop that came before the loop ran
    stop_listening();
    // A socket handed over is left as it is, with what waits on it, to
    // whoever holds it: under systemd the next start serves them.
    if (loop.settings->listener == ListenerKind::handed)
        loop.listener_open = false;
    for (std::uint32_t slot = 0; slot < loop.capacity; ++slot) {
        Connection &connection = connections[slot];
        char byte;
        if (connection.held == Held::kept &&
            ::recv(connection.request.ipcFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN)
            forget(slot);
    }
}

// Stopping: every connection still queued on a socket this process made is
// taken, then the socket is let go (a TCP one refuses connections once the
// last process has).
static bool take_the_queue(std::int64_t now)
{
    while (loop.listener_open && loop.open < loop.capacity) {
        Taken taken = take_connection(now);
        if (taken == Taken::failed)
            return false;
        if (taken == Taken::later)
            break;
        if (taken == Taken::none) {
            intake_fd = -1;  // its number may be another descriptor's next
            ::close(loop.settings->listen_fd);
            loop.listener_open = false;
        }
    }
    return true;
}

static bool start_loop(const LoopSettings &settings)
{
    loop = {};
    loop.settings = &settings;
    loop.web_server_addresses = std::getenv("FCGI_WEB_SERVER_ADDRS");
    loop.idle = std::int64_t{settings.idle_timeout} * nanoseconds_per_second;
    loop.capacity = connection_capacity();
    loop.next_due = never;
    loop.listener_open = true;
    for (std::uint32_t slot = 0; slot < loop.capacity; ++slot) {
        // No listening socket of libfcgi's own: when a connection ends, its
        // accept fails at once and hands control back to the loop.
        if (FCGX_InitRequest(&connections[slot].request, -1, 0) != 0)
            return false;
        connections[slot].held = Held::free;
        loop.free_slots[loop.capacity - 1 - slot] = slot;
    }
    loop.free_count = loop.capacity;
    loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll_fd < 0 || ::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    int flags = ::fcntl(settings.listen_fd, F_GETFL);
    if (flags < 0 || ::fcntl(settings.listen_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    epoll_event woken{EPOLLIN, {.u32 = wake_event}};
    if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, wake[0], &woken) != 0)
        return false;
    intake_kind = settings.listener;
    intake_fd = settings.listen_fd;
    listen_again();
    return loop.listening;
}

// Milliseconds from now to a moment, rounded up; -1 for never.
static int milliseconds_until(std::int64_t moment, std::int64_t now)
{
    if (moment == never)
        return -1;
    std::int64_t left = moment > now ? (moment - now + 999999) / 1000000 : 0;
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

int run_request_loop(const LoopSettings &settings)
{
    if (FCGX_Init() != 0 || !start_deadline_timer(settings.timeout))
        return 1;
    // The worker's room, kept from request to request.
    room = std::make_unique<LoopRoom>();
    install_loop_signals();
    if (!start_loop(settings))
        return 1;
    join_status_board();
    settings.ready();
    std::array<epoll_event, max_events> events;
    bool stop_begun = false;
    for (;;) {
        std::int64_t now = monotonic_now();
        if (stopping && !stop_begun) {
            stop_begun = true;
            begin_stop();
        }
        if (stop_begun) {
            if (!take_the_queue(now))
                return 1;
            if (loop.open == 0)
                return 0;
        }
        int ready = ::epoll_wait(loop.epoll_fd, events.data(), max_events, milliseconds_until(loop.next_due, now));
        if (ready < 0 && errno != EINTR)
            return 1;
        bool listener_ready = false;
        // Connections first: a slot freed now is not taken again before the
        // events of this round are through.
        for (int i = 0; i < ready; ++i) {
            std::uint32_t slot = events[static_cast<std::size_t>(i)].data.u32;
            if (slot == listen_event) {
                listener_ready = true;
            } else if (slot == wake_event) {
                char drained[64];
                while (::read(wake[0], drained, sizeof drained) > 0) {
                }
            } else if (connections[slot].held != Held::free) {
                serve_connection(slot);
            }
        }
        now = monotonic_now();
        if (listener_ready && !stopping && take_connection(now) == Taken::failed)
            return 1;
        if (now >= loop.next_due)
            close_overdue(now);
    }
}
