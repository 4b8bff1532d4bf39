#include "offline/progress.h"

#include <array>
#include <cstdio>

#include "encodings/utf8.h"

// The bar is drawn at most this often.
inline constexpr auto progress_interval = std::chrono::milliseconds(100);
inline constexpr int progress_width = 24;

void complain(const std::string &what)
{
    std::fprintf(stderr, "tessaline render: %s\n", what.c_str());
}

static void append_escape(std::string &shown, unsigned char byte)
{
    switch (byte) {
    case '\\': shown += "\\\\"; return;
    case '\t': shown += "\\t"; return;
    case '\n': shown += "\\n"; return;
    case '\r': shown += "\\r"; return;
    }
    std::array<char, 5> hex;
    std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
    shown += hex.data();
}

std::string shown_name(std::string_view name)
{
    std::string shown;
    for (std::size_t at = 0; at < name.size();) {
        auto *bytes = reinterpret_cast<const unsigned char *>(name.data() + at);
        int length = utf8_sequence_length(bytes, name.size() - at);
        bool c1_control = length == 2 && bytes[0] == 0xc2 && bytes[1] < 0xa0;
        if (length < 1 || bytes[0] < 0x20 || bytes[0] == 0x7f || bytes[0] == '\\' || c1_control) {
            std::size_t escaped = c1_control ? 2 : 1;
            for (std::size_t i = 0; i < escaped; ++i)
                append_escape(shown, bytes[i]);
            at += escaped;
            continue;
        }
        shown.append(name.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return shown;
}

void draw(Progress &progress, bool last)
{
    auto now = std::chrono::steady_clock::now();
    if (!progress.shown || (!last && now - progress.drawn < progress_interval))
        return;
    progress.drawn = now;
    double part = progress.bytes_total ? double(progress.bytes_done) / double(progress.bytes_total)
                  : progress.files_total ? double(progress.files_done) / double(progress.files_total) : 1.0;
    int filled = static_cast<int>(part * progress_width);
    double elapsed = std::chrono::duration<double>(now - progress.start).count();
    long left = part > 0 ? static_cast<long>(elapsed / part - elapsed + 0.5) : 0;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu files  %.1f/%.1f MB  %ld:%02ld left ", filled,
                 "########################", progress_width - filled, "", progress.files_done,
                 progress.files_total, double(progress.bytes_done) / 1e6, double(progress.bytes_total) / 1e6,
                 left / 60, left % 60);
    if (last)
        clear_bar(progress);
    std::fflush(stderr);
}

void clear_bar(const Progress &progress)
{
    if (progress.shown)
        std::fputs("\r\033[K", stderr);
}
