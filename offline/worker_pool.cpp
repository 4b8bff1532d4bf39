/*
 * Keeps the pids of forked workers in a fixed table that a signal handler can walk without
 * allocating. fork_worker appends to it, stop_workers signals each entry, and reap_workers waits
 * for them in turn and empties it. The handler leaves the process running until end_if_stopped is
 * called.
 */
#include "offline/worker_pool.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// The workers, for the coordinator's signal handler.
static std::array<pid_t, max_pool_workers> worker_pids{};
static volatile std::sig_atomic_t worker_count = 0;
static volatile std::sig_atomic_t stop_signal = 0;

static void stop_workers(int signal_number)
{
    stop_signal = signal_number;
    for (std::sig_atomic_t i = 0; i < worker_count; ++i)
        ::kill(worker_pids[static_cast<std::size_t>(i)], signal_number);
}

void pass_on_stop_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action{};
        action.sa_handler = stop_workers;
        sigaction(signal_number, &action, nullptr);
    }
}

int stop_signal_received()
{
    return stop_signal;
}

pid_t fork_worker()
{
    if (static_cast<std::size_t>(worker_count) == max_pool_workers) {
        errno = EAGAIN;
        return -1;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = ::fork();
    if (pid == 0) {
        // The handler is inherited through fork: with the old count, a signal to this worker would
        // go on to its siblings.
        worker_count = 0;  // a worker has none of its own
    } else if (pid > 0) {
        worker_pids[static_cast<std::size_t>(worker_count)] = pid;
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the handler sees the pid before the count
        worker_count = worker_count + 1;
    }
    return pid;
}

void reap_workers()
{
    for (std::sig_atomic_t i = 0; i < worker_count; ++i) {
        int status = 0;
        // A stop signal interrupts waitpid, as its handler is installed without SA_RESTART; the
        // same pid is then waited for again.
        while (::waitpid(worker_pids[static_cast<std::size_t>(i)], &status, 0) < 0 && errno == EINTR) {
        }
    }
    worker_count = 0;
}

void end_if_stopped()
{
    if (stop_signal == 0)
        return;
    // Without the default action back, raise would only run stop_workers again and return.
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
}
