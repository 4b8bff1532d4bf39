/*
 * Draws and clears the progress bar from the counters in Progress, which callers advance. Code
 * that prints a message calls clear_bar first, so that the text does not run into the bar.
 */
#include "offline/progress.h"

#include <cstdio>

// The bar is drawn at most this often.
inline constexpr auto progress_interval = std::chrono::milliseconds(100);
// The row of "#" in draw must be at least this long.
inline constexpr int progress_width = 24;

void complain(const std::string &what)
{
    say("render", what);
}

void draw(Progress &progress, bool last)
{
    auto now = std::chrono::steady_clock::now();
    // The last call skips the interval, so the bar is cleared however recently it was drawn.
    if (!progress.shown || (!last && now - progress.drawn < progress_interval))
        return;
    progress.drawn = now;
    // Bytes measure the work when there are any, else files; with neither, the bar is full.
    double part = progress.bytes_total ? double(progress.bytes_done) / double(progress.bytes_total)
                  : progress.files_total ? double(progress.files_done) / double(progress.files_total) : 1.0;
    int filled = static_cast<int>(part * progress_width);
    double elapsed = std::chrono::duration<double>(now - progress.start).count();
    // elapsed / part estimates the whole time: 10 s at a quarter done gives 40, so 30 are left. At
    // part 0 there is nothing to divide by.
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
