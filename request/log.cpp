#include "request/log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>


// What each reason says, in the order of LogReason.
inline constexpr std::array<std::string_view, 10> reason_words{{
    "refused: the server names no document root",
    "refused: outside the document trees",
    "refused: a name beginning with \".\"",
    "not found",
    "cannot open",
    "refused: not a plain file",
    "read failed",
    "write failed",
    "not found: the folder holds none of its index files",
    "a setting keeps its default",
}};
static_assert(reason_words.size() == static_cast<std::size_t>(LogReason::setting_refused) + 1,
              "words for every reason");

// A line being written into fixed room; what does not fit is dropped.
struct LineWriter {
    char        *room;
    std::size_t  used;
};

static void put(LineWriter &line, std::string_view text)
{
    std::size_t n = std::min(text.size(), max_log_line_bytes - line.used);
    std::memcpy(line.room + line.used, text.data(), n);
    line.used += n;
}

// Request text as printable ASCII: every other byte, the quote, the
// backslash become \xHH, between quotes, so that no request can end the
// line or pass for another field of it.
static void put_escaped(LineWriter &line, std::string_view text, std::size_t limit)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string_view kept = text.substr(0, limit);
    for (char c : kept) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E || c == '"' || c == '\\') {
            char code[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
            put(line, {code, 4});
        } else {
            put(line, {&c, 1});
        }
    }
    if (kept.size() < text.size())
        put(line, "\"...");
    else
        put(line, "\"");
}

std::size_t format_log_line(char *room, const RequestEnv &request, LogReason reason, int error,
                            std::string_view detail)
{
    LineWriter line{room, 0};
    std::string_view script = request.script_name;
    std::size_t slash = script.rfind('/');
    std::string_view gateway = slash == std::string_view::npos ? script : script.substr(slash + 1);
    put(line, "tessaline: \"");
    put_escaped(line, gateway, max_logged_name_bytes);
    put(line, " \"");
    put_escaped(line, request.path_info, max_logged_path_bytes);
    put(line, ": ");
    put(line, reason_words[static_cast<std::size_t>(reason)]);
    if (error != 0) {
        put(line, ": ");
        put(line, std::strerror(error));
    }
    if (!detail.empty()) {
        put(line, ": ");
        put(line, detail.substr(0, max_log_detail_bytes));
    }
    return line.used;
}

bool logging_wanted(const RequestLog &log, LogSetting setting)
{
    return log.sink && (setting == LogSetting::on || (setting == LogSetting::unset && log.on_by_default));
}

void log_failure(const RequestLog &log, LogSetting setting, const RequestEnv &request, LogReason reason, int error,
                 std::string_view detail)
{
    if (!logging_wanted(log, setting))
        return;
    std::array<char, max_log_line_bytes> room;
    std::size_t length = format_log_line(room.data(), request, reason, error, detail);
    log.sink(log.target, reason, {room.data(), length});
}

// One write, so that lines of processes sharing the log do not interleave.
void log_to_stderr(void *, LogReason, std::string_view line)
{
    iovec parts[2] = {{const_cast<char *>(line.data()), line.size()}, {const_cast<char *>("\n"), 1}};
    while (::writev(STDERR_FILENO, parts, 2) < 0 && errno == EINTR) {
    }
}
