// The error log: one line for each request the gateway could not serve as
// asked, with the gateway's name, the request's path and the reason, handed
// to whatever the front end logs to (standard error under CGI, FCGI_STDERR
// under FastCGI, nginx's error log in the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request/request.h"

enum class LogReason : std::uint8_t {
    no_document_root,  // the server named no document root, so nothing may be read
    outside_trees,     // the document lies outside the site's document trees
    hidden_name,       // a name on the way begins with "." and the site keeps those hidden
    not_found,         // nothing is there
    cannot_open,       // the document is there but cannot be opened
    not_a_file,        // a pipe or a device where a document should be
    read_failed,       // reading the document failed part way through
    write_failed,      // the response could not be written out
    no_index,          // the folder holds none of the names its page may have
    setting_refused,   // a setting's value is none it takes: its default holds
};

// Where a front end's lines go: one line, escaped, without a line feed.
using LogSink = void (*)(void *target, LogReason reason, std::string_view line);

// The longest request path and gateway name a line holds; longer ones are
// cut there and marked with "..." after their closing quote.
inline constexpr std::size_t max_logged_path_bytes = 1024;
inline constexpr std::size_t max_logged_name_bytes = 256;
// The most a line's detail (what was refused, already escaped) adds.
inline constexpr std::size_t max_log_detail_bytes = 2048;
// Room for a whole line: the name and the path with every byte escaped to
// four, the reason, the system's words for the error and the detail.
inline constexpr std::size_t max_log_line_bytes =
    4 * (max_logged_path_bytes + max_logged_name_bytes) + 512 + max_log_detail_bytes;

// TESSALINE_LOG: on, off, or unset, which leaves it to the front end.
enum class LogSetting : std::uint8_t { unset, off, on };

// Where one request's lines go: to sink (nullptr: nowhere), when the site's
// setting is on, or when it is unset and the front end logs by default.
struct RequestLog {
    LogSink  sink;
    void    *target;
    bool     on_by_default;
};

// True when a line would be written: what only a line needs is looked into then.
bool logging_wanted(const RequestLog &log, LogSetting setting);

// Logs the failure of the request: error is the errno that explains it, or
// 0; detail, printable ASCII that names nothing of the request unescaped,
// follows the reason (cut at max_log_detail_bytes).
void log_failure(const RequestLog &log, LogSetting setting, const RequestEnv &request, LogReason reason, int error,
                 std::string_view detail = {});

// The line log_failure writes for the request, into room: its length. Never
// longer than max_log_line_bytes.
std::size_t format_log_line(char *room, const RequestEnv &request, LogReason reason, int error,
                            std::string_view detail = {});

// The sink for a process whose standard error is the server's error log.
void log_to_stderr(void *target, LogReason reason, std::string_view line);
