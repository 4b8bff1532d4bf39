// Reading and writing a descriptor the way every part of the program needs
// it: a signal's interruption is retried, and on a non-blocking descriptor
// (a web server may hand one over) EAGAIN waits until the other side is ready.
#pragma once

#include <cstddef>

// Writes all n bytes: true, or false with errno set (EIO when the descriptor
// took nothing and gave no error).
bool write_all(int fd, const char *bytes, std::size_t n);

// Reads up to n bytes: the count, 0 at the end, or -1 with errno set.
std::ptrdiff_t read_some(int fd, char *bytes, std::size_t n);
