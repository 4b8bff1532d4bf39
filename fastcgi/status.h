// The FastCGI process's status page: the requests it has answered, by
// outcome and by gateway name, its workers busy and idle, and its uptime,
// as plain text or in Prometheus' text exposition format. The counts live in
// one board shared by the supervisor and every worker, so that any worker
// answers for the whole process group.
#pragma once

#include "request/output.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "encodings/registry.h"
#include "fastcgi/fastcgi.h"
#include "gateway/answer.h"
#include "gateway/chooser.h"

// How a request was answered: the gateway's answer kinds, and what the
// FastCGI process answers itself.
enum class Outcome : std::uint8_t {
    document,
    redirect,
    not_found,
    too_large,
    bad_code_name,
    chooser,
    not_modified,
    refused,  // the server named no document root, so nothing was read
    failed,   // nothing was sent: the body fell short of its length, or memory ran out
    status,   // this page
};
inline constexpr std::size_t outcome_count = 10;

// The outcomes' label values, in the order of Outcome.
inline constexpr std::array<std::string_view, outcome_count> outcome_names{{
    "document", "redirect", "not_found", "too_large", "bad_code_name",
    "chooser", "not_modified", "refused", "failed", "status",
}};

Outcome outcome_of(AnswerKind kind);

// The gateway names requests are counted under: one for each encoding, in
// the order of EncodingId (whichever of its aliases the request used), the
// chooser's, and one for a name that selects no encoding.
inline constexpr std::size_t chooser_gateway = encoding_count;
inline constexpr std::size_t other_gateway = encoding_count + 1;
inline constexpr std::size_t gateway_label_count = encoding_count + 2;
inline constexpr GatewayName chooser_gateway_name = gateway_name_of(chooser_code_name);
inline constexpr std::array<std::string_view, gateway_label_count> gateway_labels = [] {
    std::array<std::string_view, gateway_label_count> labels{};
    for (std::size_t i = 0; i < encoding_count; ++i)
        labels[i] = gateway_names[i].view();
    labels[chooser_gateway] = chooser_gateway_name.view();
    labels[other_gateway] = "other";
    return labels;
}();

// The label a request's SCRIPT_NAME is counted under: an index of gateway_labels.
std::size_t gateway_label_of(std::string_view script_name);

// The longest --status-path.
inline constexpr std::size_t max_status_path_bytes = 256;
// True for a path the status page may be asked at: "/" and printable ASCII.
bool valid_status_path(std::string_view path);

// --- the board ---

// A worker's line on the board: the process in it, 0 when free.
struct BoardWorker {
    std::atomic<pid_t> pid;
    std::atomic<bool>  busy;
};

// Everything lock-free and of fixed size, so that it can live in memory the
// processes share and be read by one while the others write.
struct StatusBoard {
    std::array<std::atomic<std::uint64_t>, outcome_count>       by_outcome;
    std::array<std::atomic<std::uint64_t>, gateway_label_count> by_gateway;
    std::array<BoardWorker, max_workers>      workers;
    std::int64_t started;  // CLOCK_MONOTONIC ns, set before any worker starts
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "processes that share the board never wait for one another");

// Counts one request.
void count_request(StatusBoard &board, Outcome outcome, std::size_t gateway);
// A worker takes a free line for its pid (or finds the one it has): the
// line, or nullptr when every line is taken.
BoardWorker *join_board(StatusBoard &board, pid_t pid);
// The supervisor frees the lines of workers that have ended: every pid not
// among the live ones.
void forget_ended_workers(StatusBoard &board, std::span<const pid_t> live);

// A worker about to take a line frees those of processes that are gone
// (reaped): the supervisor may have replaced one before its sweep saw it end.
void forget_gone_workers(StatusBoard &board);

// The board's numbers at one moment, for the page.
struct StatusSnapshot {
    std::array<std::uint64_t, outcome_count>       by_outcome;
    std::array<std::uint64_t, gateway_label_count> by_gateway;
    std::uint32_t busy;
    std::uint32_t idle;
    std::int64_t  uptime_seconds;
};

StatusSnapshot take_snapshot(const StatusBoard &board, std::int64_t now_ns);

// --- the page ---

enum class StatusFormat : std::uint8_t { plain, prometheus };

// ?format=prometheus (among other fields of the query) asks for Prometheus'
// format; any other query for plain text.
StatusFormat status_format_of(std::string_view query);

// Room for the longest page: every count at its largest.
inline constexpr std::size_t max_status_page_bytes = 8 * 1024;

// Writes the page's body into room: its length.
std::size_t format_status(std::span<char, max_status_page_bytes> room, const StatusSnapshot &snapshot,
                          StatusFormat format);

// --- the process's own board ---

// Makes the board in memory every worker forked later shares, and answers
// requests for path with the page from now on: false when the memory
// cannot be had.
bool start_status_page(std::string_view path);
// True once start_status_page has succeeded.
bool status_page_on();
// This process serves requests: a line of its own on the board.
void join_status_board();
// This process starts, or has ended, serving a request.
void mark_worker_busy(bool busy);
// The supervisor's sweep, as forget_ended_workers.
void forget_ended_status_workers(std::span<const pid_t> live);
// Counts the request that SCRIPT_NAME names, when the page is on.
void count_status_request(Outcome outcome, std::string_view script_name);
// True when the page is on and the request's SCRIPT_NAME is its path.
bool asks_for_status(std::string_view script_name);
// Sends the page as a CGI response, in the format the query asks for.
void send_status_page(OutputStream &out, std::string_view query);
