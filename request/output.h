// The response stream: every byte the reader receives goes through one large
// buffer that is written out only when it is full and once at the end. The
// buffer is the front end's: a stream only fills it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t output_buffer_size = 64 * 1024;
// Where the blocks that the vector loops read and write begin: a buffer left
// wherever the record before it ends would make every 32-byte load or store
// straddle two cache lines now and then.
inline constexpr std::size_t block_alignment = 64;

// A front end's room for one stream's bytes.
struct alignas(block_alignment) OutputBuffer {
    std::array<char, output_buffer_size> bytes;
};

// Where full buffers go: true when all n bytes went, false when the reader
// can take no more (the stream then drops everything after).
using OutputSink = bool (*)(void *target, const char *bytes, std::size_t n);

struct OutputStream {
    std::span<char> buffer;  // the front end's room; never empty while bytes are written
    std::size_t     used;    // bytes waiting in it
    OutputSink      sink;    // where full buffers go
    void           *target;  // the sink's own: a string, a FastCGI stream, ...
    int             fd;      // the descriptor of the descriptor sink
    bool            failed;  // a write failed: later bytes are dropped
    int             error;   // the descriptor sink's errno when its write failed, else 0
};

// Each starts an empty stream into the buffer, with nothing failed.
void output_to_fd(OutputStream &out, std::span<char> buffer, int fd);
// Collects the response in memory, so that a caller can read its exact bytes.
void output_to_memory(OutputStream &out, std::span<char> buffer, std::string &sink);
void output_to(OutputStream &out, std::span<char> buffer, OutputSink sink, void *target);
// The sink output_to_memory uses: appends to the std::string target.
bool append_to_string(void *target, const char *bytes, std::size_t length);

void output_write(OutputStream &out, std::string_view bytes);
// Free room at the end of the buffer, never empty; output_advance(n) keeps
// the n bytes written into it.
std::span<char> output_room(OutputStream &out);
void output_advance(OutputStream &out, std::size_t n);
void output_flush(OutputStream &out);
