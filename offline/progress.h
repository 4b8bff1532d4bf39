// What tessaline render shows while it works: a line on standard error for
// each failure, its names escaped, and on a terminal a progress bar.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "offline/messages.h"

// "tessaline render: " and the text, on a line of its own.
void complain(const std::string &what);

struct Progress {
    bool                                  shown;  // drawn at all: on a terminal, not --quiet
    std::size_t                           files_total = 0, files_done = 0;
    std::uint64_t                         bytes_total = 0, bytes_done = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn{};
};

// Draws the bar, at most every so often unless it is the last time, which
// clears it away again.
void draw(Progress &progress, bool last);
// Clears the bar's line for a message.
void clear_bar(const Progress &progress);
