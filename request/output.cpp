/*
 * Gathers response bytes in a caller's buffer and hands them to a sink when room runs out or on a
 * flush. Writers either copy through output_write, or fill the span from output_room and then
 * confirm the count with output_advance. A failed hand-over is remembered in the stream, and later
 * bytes are silently discarded.
 */
#include "request/output.h"

#include <cerrno>
#include <cstring>

#include "io/descriptor.h"

static bool write_to_fd(void *target, const char *bytes, std::size_t length)
{
    auto &out = *static_cast<OutputStream *>(target);
    if (write_all(out.fd, bytes, length))
        return true;
    out.error = errno;  // the reader has gone, or the descriptor failed: nothing reaches it
    return false;
}

bool append_to_string(void *target, const char *bytes, std::size_t length)
{
    static_cast<std::string *>(target)->append(bytes, length);
    return true;
}

void output_to(OutputStream &out, std::span<char> buffer, OutputSink sink, void *target)
{
    out = {buffer, 0, sink, target, -1, false, 0};
}

void output_to_fd(OutputStream &out, std::span<char> buffer, int fd)
{
    // The stream is its own sink target, so it must stay at this address while in use. output_to
    // resets fd to -1, hence the assignment after it.
    output_to(out, buffer, write_to_fd, &out);
    out.fd = fd;
}

void output_to_memory(OutputStream &out, std::span<char> buffer, std::string &sink)
{
    output_to(out, buffer, append_to_string, &sink);
}

static void send_out(OutputStream &out, const char *bytes, std::size_t length)
{
    if (!out.failed && length > 0 && !out.sink(out.target, bytes, length))
        out.failed = true;
}

void output_flush(OutputStream &out)
{
    send_out(out, out.buffer.data(), out.used);
    // Emptied even after a failure, so that output_room still has room to give.
    out.used = 0;
}

std::span<char> output_room(OutputStream &out)
{
    if (out.used == out.buffer.size())
        output_flush(out);
    return out.buffer.subspan(out.used);
}

void output_advance(OutputStream &out, std::size_t n)
{
    out.used += n;
}

void output_write(OutputStream &out, std::string_view bytes)
{
    if (bytes.size() > out.buffer.size() - out.used) {
        // Earlier bytes go first, which keeps the order when the large piece bypasses the buffer.
        output_flush(out);
        if (bytes.size() >= out.buffer.size()) {  // too large to be worth copying
            send_out(out, bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(out.buffer.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}
