/*
 * Wraps write and read in retry loops: write_all goes on until all bytes are taken, read_some
 * returns after its first successful read, and both sleep in wait_ready while the descriptor would
 * block.
 */
#include "io/descriptor.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// Waits until fd can be read or written; false when even that fails.
static bool wait_ready(int fd, short events)
{
    pollfd ready{fd, events, 0};
    // Waits without a timeout; an interrupted poll counts as ready, since the caller's retry comes
    // back here on another EAGAIN.
    return ::poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

bool write_all(int fd, const char *bytes, std::size_t n)
{
    while (n > 0) {
        ssize_t done = ::write(fd, bytes, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT))
                return false;
            continue;
        }
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return false;
        }
        // After a short write, say 4 of 10 bytes, the next call offers the remaining 6.
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

std::ptrdiff_t read_some(int fd, char *bytes, std::size_t n)
{
    for (;;) {
        ssize_t got = ::read(fd, bytes, n);
        if (got >= 0)
            return got;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLIN))
                return -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}
