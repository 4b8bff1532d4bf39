// The response stream: every byte the reader receives goes through one large
// buffer that is written out only when it is full and once at the end.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t output_buffer_size = 64 * 1024;
// Where the blocks that the vector loops read and write begin: a thread's
// records would otherwise leave them wherever the record before them ends,
// and every 32-byte load or store could then straddle two cache lines.
inline constexpr std::size_t block_alignment = 64;

// Where full buffers go: true when all n bytes went, false when the reader
// can take no more (the stream then drops everything after).
using OutputSink = bool (*)(void *target, const char *bytes, std::size_t n);

// The buffer itself is kept apart (output_buffer in output.cpp): a thread's
// records start as a copy of their first values, and the buffer's zeros
// cost nothing to start with.
struct OutputStream {
    OutputSink   sink;    // where full buffers go
    void        *target;  // the sink's own: a string, a FastCGI stream, ...
    int          fd;      // the descriptor of the descriptor sink
    bool         failed;  // a write failed: later bytes are dropped
    int          error;   // the descriptor sink's errno when its write failed, else 0
    std::size_t  used;    // bytes waiting in the buffer
};

extern thread_local OutputStream request_output;

// Each starts an empty stream with nothing failed.
void output_to_fd(int fd);
// Collects the response in memory, so that a caller can read its exact bytes.
void output_to_memory(std::string &sink);
void output_to(OutputSink sink, void *target);
// The sink output_to_memory uses: appends to the std::string target.
bool append_to_string(void *target, const char *bytes, std::size_t length);

void output_write(std::string_view bytes);
// Free room at the end of the buffer, never empty; output_advance(n) keeps
// the n bytes written into it.
std::span<char> output_room();
void output_advance(std::size_t n);
void output_flush();
