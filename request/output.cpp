#include "request/output.h"

#include <cerrno>
#include <cstring>

#include "io/descriptor.h"

static bool write_to_fd(void *, const char *bytes, std::size_t length);

thread_local OutputStream request_output{write_to_fd, nullptr, 1, false, 0, 0};
alignas(block_alignment) static thread_local std::array<char, output_buffer_size> output_buffer;

static bool write_to_fd(void *, const char *bytes, std::size_t length)
{
    if (write_all(request_output.fd, bytes, length))
        return true;
    request_output.error = errno;  // the reader has gone, or the descriptor failed: nothing reaches it
    return false;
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

static void send_out(const char *bytes, std::size_t length)
{
    OutputStream &out = request_output;
    if (!out.failed && length > 0 && !out.sink(out.target, bytes, length))
        out.failed = true;
}

void output_flush()
{
    send_out(output_buffer.data(), request_output.used);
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
            send_out(bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(output_buffer.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}
