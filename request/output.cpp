#include "request/output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

OutputStream request_output{1, nullptr, false, 0, {}};

void output_to_fd(int fd)
{
    request_output.fd = fd;
    request_output.memory = nullptr;
    request_output.failed = false;
    request_output.used = 0;
}

void output_to_memory(std::string &sink)
{
    output_to_fd(-1);
    request_output.memory = &sink;
}

static void write_all(const char *bytes, std::size_t length)
{
    OutputStream &out = request_output;
    if (out.memory) {
        out.memory->append(bytes, length);
        return;
    }
    while (length > 0 && !out.failed) {
        ssize_t n = ::write(out.fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.failed = true;  // the reader has gone; nothing can be reported to it
            return;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

void output_flush()
{
    write_all(request_output.buffer.data(), request_output.used);
    request_output.used = 0;
}

std::span<char> output_room()
{
    OutputStream &out = request_output;
    if (out.used == out.buffer.size())
        output_flush();
    return {out.buffer.data() + out.used, out.buffer.size() - out.used};
}

void output_advance(std::size_t n)
{
    request_output.used += n;
}

void output_write(std::string_view bytes)
{
    OutputStream &out = request_output;
    if (bytes.size() > out.buffer.size() - out.used) {
        output_flush();
        if (bytes.size() >= out.buffer.size()) {  // too large to be worth copying
            write_all(bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(out.buffer.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}
