/*
 * Keeps request counts and worker states in shared memory and turns them into a text page.
 * start_status_page must run before the workers are forked, so that they inherit the mapping; each
 * worker then takes a line through join_status_board and flips its busy flag. Any process may add
 * to the counters at any time, so access goes through atomics, not locks. For the page,
 * take_snapshot copies the board into plain numbers and format_status writes those into a fixed
 * buffer, which send_status_page sends. While no board exists, the process-level functions that
 * count, join or sweep do nothing.
 */
#include "fastcgi/status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "gateway/chooser.h"
#include "gateway/gateway.h"
#include "request/output.h"

Outcome outcome_of(AnswerKind kind)
{
    switch (kind) {
    case AnswerKind::document:      return Outcome::document;
    case AnswerKind::redirect:      return Outcome::redirect;
    case AnswerKind::not_found:     return Outcome::not_found;
    case AnswerKind::too_large:     return Outcome::too_large;
    case AnswerKind::bad_code_name: return Outcome::bad_code_name;
    case AnswerKind::chooser:       return Outcome::chooser;
    case AnswerKind::not_modified:  return Outcome::not_modified;
    }
    // Reached only by a value that none of the cases names. The switch has no default, so a
    // compiler can warn when AnswerKind gains a kind that is not mapped here.
    return Outcome::failed;
}

std::size_t gateway_label_of(std::string_view script_name)
{
    // The chooser is tested before the encoding lookup, so its requests never fall under "other".
    if (names_chooser(script_name))
        return chooser_gateway;
    EncodingId id = find_encoding(script_code_of(script_name));
    return id == EncodingId::none ? other_gateway : index_of(id);
}

bool valid_status_path(std::string_view path)
{
    if (path.empty() || path.size() > max_status_path_bytes || path[0] != '/')
        return false;
    // A query or a fragment is never part of a script name.
    for (char c : path) {
        // A byte above 0x7F is refused whether char is signed or not: it is either negative, and
        // so below the space, or greater than "~".
        if (c <= ' ' || c > '~' || c == '?' || c == '#')
            return false;
    }
    return true;
}

// --- the board ---

void count_request(StatusBoard &board, Outcome outcome, std::size_t gateway)
{
    // Relaxed order is enough, because each counter stands alone and no other data is published
    // through it. The outcome is used as an index unchecked, so outcome_count must grow with the
    // enum.
    board.by_outcome[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    // An index of gateway_label_count or more means "no gateway": only the outcome is counted.
    if (gateway < gateway_label_count)
        board.by_gateway[gateway].fetch_add(1, std::memory_order_relaxed);
}

BoardWorker *join_board(StatusBoard &board, pid_t pid)
{
    // A full pass for the pid comes first, so that joining twice gives the same line rather than
    // taking a second one.
    for (BoardWorker &line : board.workers) {
        if (line.pid.load(std::memory_order_acquire) == pid)
            return &line;
    }
    for (BoardWorker &line : board.workers) {
        pid_t free = 0;
        // Two workers may both see the same line free; the exchange lets one of them win, and the
        // loser moves on to the next line. The plain load before it spares taken lines the
        // costlier exchange.
        if (line.pid.load(std::memory_order_relaxed) == 0 &&
            line.pid.compare_exchange_strong(free, pid, std::memory_order_acq_rel)) {
            line.busy.store(false, std::memory_order_release);
            return &line;
        }
    }
    return nullptr;
}

void forget_ended_workers(StatusBoard &board, std::span<const pid_t> live)
{
    for (BoardWorker &line : board.workers) {
        pid_t pid = line.pid.load(std::memory_order_acquire);
        if (pid == 0)
            continue;
        // With an empty live list no pid matches, so every line is freed.
        bool alive = false;
        for (pid_t worker : live)
            alive = alive || worker == pid;
        if (!alive) {
            // A worker killed mid-request was busy: its line must not stay so.
            line.busy.store(false, std::memory_order_release);
            // The line is freed last, and only if it still holds the pid read above. Were it freed
            // before busy is cleared, a new worker could take it and have its own flag
            // overwritten.
            line.pid.compare_exchange_strong(pid, 0, std::memory_order_acq_rel);
        }
    }
}

void forget_gone_workers(StatusBoard &board)
{
    for (BoardWorker &line : board.workers) {
        pid_t pid = line.pid.load(std::memory_order_acquire);
        // Signal 0 delivers nothing and only tests that the process exists. Other errors, such as
        // EPERM, do not prove it gone, so only ESRCH frees the line.
        if (pid != 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            line.busy.store(false, std::memory_order_release);
            line.pid.compare_exchange_strong(pid, 0, std::memory_order_acq_rel);
        }
    }
}

inline constexpr std::int64_t nanoseconds_per_second = 1000 * 1000 * 1000;

StatusSnapshot take_snapshot(const StatusBoard &board, std::int64_t now_ns)
{
    StatusSnapshot snapshot{};
    // The counters are read one by one while workers go on counting, so the outcome and gateway
    // figures may differ by requests that finish in between.
    for (std::size_t i = 0; i < outcome_count; ++i)
        snapshot.by_outcome[i] = board.by_outcome[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < gateway_label_count; ++i)
        snapshot.by_gateway[i] = board.by_gateway[i].load(std::memory_order_relaxed);
    for (const BoardWorker &line : board.workers) {
        if (line.pid.load(std::memory_order_acquire) == 0)
            continue;
        if (line.busy.load(std::memory_order_acquire))
            ++snapshot.busy;
        else
            ++snapshot.idle;
    }
    std::int64_t up = now_ns - board.started;
    snapshot.uptime_seconds = up > 0 ? up / nanoseconds_per_second : 0;
    return snapshot;
}

// --- the page ---

StatusFormat status_format_of(std::string_view query)
{
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        if (query.substr(0, amp) == "format=prometheus")
            return StatusFormat::prometheus;
        // For "a=1&format=prometheus" the first pass compares "a=1" and keeps what follows the
        // "&"; the second finds no "&" and compares the whole rest. The npos case must be apart:
        // npos + 1 wraps to 0 and the loop would never end.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return StatusFormat::plain;
}

// A page being written into fixed room; room for the largest numbers is
// reserved by max_status_page_bytes, and what would not fit is dropped.
struct PageWriter {
    std::span<char, max_status_page_bytes> room;
    std::size_t                            used;
};

static void put(PageWriter &page, std::string_view text)
{
    // used never passes the room's size, so the subtraction cannot wrap; once the page is full, n
    // is 0.
    std::size_t n = std::min(text.size(), page.room.size() - page.used);
    std::memcpy(page.room.data() + page.used, text.data(), n);
    page.used += n;
}

static void put_number(PageWriter &page, std::uint64_t number)
{
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and error needs
    // no check.
    std::array<char, 24> digits;
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    put(page, {digits.data(), static_cast<std::size_t>(end - digits.data())});
}

static void put_plain(PageWriter &page, std::string_view key, std::string_view label, std::uint64_t number)
{
    put(page, key);
    put(page, label);
    put(page, ": ");
    put_number(page, number);
    put(page, "\n");
}

static void put_family(PageWriter &page, std::string_view name, std::string_view type, std::string_view help)
{
    put(page, "# HELP ");
    put(page, name);
    put(page, " ");
    put(page, help);
    put(page, "\n# TYPE ");
    put(page, name);
    put(page, " ");
    put(page, type);
    put(page, "\n");
}

// A sample; label values come from the fixed tables alone and need no escapes.
static void put_sample(PageWriter &page, std::string_view name, std::string_view label, std::string_view value,
                       std::uint64_t number)
{
    put(page, name);
    // An empty label gives a bare sample, "tessaline_uptime_seconds 42"; otherwise the value goes
    // in braces, as in tessaline_workers{state="busy"} 3.
    if (!label.empty()) {
        put(page, "{");
        put(page, label);
        put(page, "=\"");
        put(page, value);
        put(page, "\"}");
    }
    put(page, " ");
    put_number(page, number);
    put(page, "\n");
}

static std::uint64_t total_of(const StatusSnapshot &snapshot)
{
    // Summed from the snapshot, not the live board, so the total equals the outcome lines printed
    // below it.
    std::uint64_t total = 0;
    for (std::uint64_t count : snapshot.by_outcome)
        total += count;
    return total;
}

std::size_t format_status(std::span<char, max_status_page_bytes> room, const StatusSnapshot &snapshot,
                          StatusFormat format)
{
    PageWriter page{room, 0};
    // A negative uptime cast to unsigned would print as a huge number, so it becomes 0 first.
    auto uptime = static_cast<std::uint64_t>(snapshot.uptime_seconds > 0 ? snapshot.uptime_seconds : 0);
    if (format == StatusFormat::plain) {
        put_plain(page, "uptime seconds", "", uptime);
        put_plain(page, "busy workers", "", snapshot.busy);
        put_plain(page, "idle workers", "", snapshot.idle);
        put_plain(page, "requests", "", total_of(snapshot));
        for (std::size_t i = 0; i < outcome_count; ++i)
            put_plain(page, "outcome ", outcome_names[i], snapshot.by_outcome[i]);
        for (std::size_t i = 0; i < gateway_label_count; ++i)
            put_plain(page, "gateway ", gateway_labels[i], snapshot.by_gateway[i]);
        return page.used;
    }
    put_family(page, "tessaline_uptime_seconds", "gauge", "Seconds since the FastCGI process started.");
    put_sample(page, "tessaline_uptime_seconds", "", "", uptime);
    put_family(page, "tessaline_workers", "gauge", "Worker processes serving a request (busy) or waiting (idle).");
    put_sample(page, "tessaline_workers", "state", "busy", snapshot.busy);
    put_sample(page, "tessaline_workers", "state", "idle", snapshot.idle);
    put_family(page, "tessaline_requests_total", "counter", "Requests answered, by outcome.");
    for (std::size_t i = 0; i < outcome_count; ++i)
        put_sample(page, "tessaline_requests_total", "outcome", outcome_names[i], snapshot.by_outcome[i]);
    put_family(page, "tessaline_gateway_requests_total", "counter",
               "Requests answered through each gateway, by the encoding's own name.");
    for (std::size_t i = 0; i < gateway_label_count; ++i)
        put_sample(page, "tessaline_gateway_requests_total", "gateway", gateway_labels[i], snapshot.by_gateway[i]);
    return page.used;
}

// --- the process's own board ---

static StatusBoard *board = nullptr;
// A view, not a copy: the text given to start_status_page must live as long as requests are
// served.
static std::string_view status_path;
// Private to each process after the fork, though it points into shared memory. It stays null when
// the board had no free line; that worker still serves but is counted neither busy nor idle.
static BoardWorker *own_line = nullptr;

static std::int64_t monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * nanoseconds_per_second + now.tv_nsec;
}

bool start_status_page(std::string_view path)
{
    // Anonymous and shared: the workers forked later see the same counts.
    void *memory = ::mmap(nullptr, sizeof(StatusBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    // A non-null board is what switches the page on for the functions below.
    board = new (memory) StatusBoard{};
    board->started = monotonic_now();
    status_path = path;
    return true;
}

bool status_page_on()
{
    return board != nullptr;
}

void join_status_board()
{
    if (!board)
        return;
    // Sweeping first lets a replacement take the line of the worker it replaces, even when all
    // lines were taken.
    forget_gone_workers(*board);
    own_line = join_board(*board, ::getpid());
}

void mark_worker_busy(bool busy)
{
    if (own_line)
        own_line->busy.store(busy, std::memory_order_release);
}

void forget_ended_status_workers(std::span<const pid_t> live)
{
    if (board)
        forget_ended_workers(*board, live);
}

void count_status_request(Outcome outcome, std::string_view script_name)
{
    if (!board)
        return;
    // The page is no gateway's.
    count_request(*board, outcome, outcome == Outcome::status ? gateway_label_count : gateway_label_of(script_name));
}

bool asks_for_status(std::string_view script_name)
{
    // The match is exact, and the board is tested first so that nothing matches while the page is
    // off.
    return board && script_name == status_path;
}

void send_status_page(OutputStream &out, std::string_view query)
{
    StatusFormat format = status_format_of(query);
    static std::array<char, max_status_page_bytes> room;  // the process's: one page at a time
    // The board is not checked here, so call this only after asks_for_status has said yes.
    // serve_loop_request counts a request after answering it, so a page does not include its own
    // request.
    std::size_t length = format_status(room, take_snapshot(*board, monotonic_now()), format);
    // A status is out of date as soon as it is sent: no cache may keep it.
    output_write(out, format == StatusFormat::prometheus ? "Content-Type: text/plain; version=0.0.4\n"
                                                         : "Content-Type: text/plain\n");
    // The empty line ends the CGI head; the body must follow it.
    output_write(out, "Cache-Control: no-store\n\n");
    output_write(out, {room.data(), length});
}
