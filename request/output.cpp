#include "request/output.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

static bool write_to_fd(void *, const char *bytes, std::size_t length);

thread_local OutputStream request_output{write_to_fd, nullptr, 1, false, 0, 0};
static thread_local std::array<char, output_buffer_size> output_buffer;

// A web server may hand over a non-blocking descriptor: EAGAIN means wait
// until the reader can take more, never that it has gone.
static bool write_to_fd(void *, const char *bytes, std::size_t length)
{
    const int fd = request_output.fd;
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (n <= 0) {
            request_output.error = n < 0 ? errno : EIO;
            return false;  // the reader has gone, or the descriptor failed: nothing reaches it
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool append_to_string(void *target, const char *bytes, std::size_t length)
{
    static_cast<std::string *>(target)->append(bytes, length);
    return true;
}

void output_to(OutputSink sink, void *target)
{
    request_output.sink = sink;
    request_output.target = target;
    request_output.failed = false;
    request_output.error = 0;
    request_output.used = 0;
}

void output_to_fd(int fd)
{
    request_output.fd = fd;
    output_to(write_to_fd, nullptr);
}

void output_to_memory(std::string &sink)
{
    request_output.fd = -1;
    output_to(append_to_string, &sink);
}

static void write_all(const char *bytes, std::size_t length)
{
    OutputStream &out = request_output;
    if (!out.failed && length > 0 && !out.sink(out.target, bytes, length))
        out.failed = true;
}

void output_flush()
{
    write_all(output_buffer.data(), request_output.used);
    request_output.used = 0;
}

std::span<char> output_room()
{
    OutputStream &out = request_output;
    if (out.used == output_buffer.size())
        output_flush();
    return {output_buffer.data() + out.used, output_buffer.size() - out.used};
}

void output_advance(std::size_t n)
{
    request_output.used += n;
}

void output_write(std::string_view bytes)
{
    OutputStream &out = request_output;
    if (bytes.size() > output_buffer.size() - out.used) {
        output_flush();
        if (bytes.size() >= output_buffer.size()) {  // too large to be worth copying
            write_all(bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(output_buffer.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}
