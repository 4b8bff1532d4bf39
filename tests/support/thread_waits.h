// Handshakes between the threads of a test: the kernel shows the system call
// a thread waits in, so one side knows that the other has found nothing to
// read, or no room to write, and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// The system call the thread waits in; -1 when it runs.
inline long waiting_call(pid_t thread)
{
    std::ifstream shown("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;  // "running" when it waits in none
    shown >> number;
    return number;
}

inline bool waits_in_poll(pid_t thread)
{
    long number = waiting_call(thread);
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

inline bool threads_are_shown()
{
    return std::ifstream("/proc/self/task/" + std::to_string(gettid()) + "/syscall").good();
}

// Waits, yielding, until ready() holds: true. False once the other side has
// finished, or after a bound far beyond any handshake, so that a side that
// never waits fails the test instead of hanging it.
template <typename Ready>
bool wait_until(Ready ready, const std::atomic<bool> &finished)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (finished || std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::yield();
    }
    return true;
}
