// The worker processes of one supervisor: FastCGI's --workers and render's
// jobs. Each worker has a slot; the supervisor forks into empty slots,
// reaps the workers that end (and, where it keeps a number of them, forks
// their replacements), and passes a signal that stops it on to every
// worker at once. A worker never outlives a supervisor killed outright.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

inline constexpr std::size_t max_pool_workers = 1024;
// At most this many signals stop a pool.
inline constexpr std::size_t max_stop_signals = 3;

struct PoolSlot {
    pid_t       pid;      // the worker in it; 0 when it is empty
    std::time_t started;  // when its last worker was forked
    int         status;   // how its last worker ended, as waitpid gives it
};

// Which signals stop the supervisor, and what its workers are sent then.
struct PoolStop {
    std::array<int, max_stop_signals> signals;  // 0 after the last
    int                               pass_as;  // 0: the signal received itself
};

// From now on the stop signals are caught: the first one received is kept,
// and passed on to every worker at once. A worker that ends wakes
// wait_for_pool. Workers are forked with the signals' old ways restored.
void start_pool(const PoolStop &stop);
// The signals' old ways again, the pool's slots all empty: for a process
// that goes on without its pool.
void end_pool();
// The stop signal received since start_pool, or 0.
int pool_stop_signal();
const PoolSlot &pool_slot(std::size_t slot);

// Forks a worker into an empty slot: 0 in the worker, its pid in the
// supervisor, -1 (errno) when it cannot be forked.
pid_t fork_worker(std::size_t slot);
// Frees the slots of the workers that have ended, waiting for none.
void reap_ended_workers();
// Waits until a worker ends, a stop comes or the seconds pass.
void wait_for_pool(int seconds);
// Waits until every worker has ended. After a stop, each is sent the stop
// once more (one forked meanwhile has not had it). When seconds are given
// (not negative), those still there after them are killed with SIGKILL.
void wait_for_all_workers(int seconds);
// Ends the process as the stop signal received would have ended it, if one was.
void end_if_stopped();

// Forks a worker into each empty slot of the first count, unless a stop has
// come; in the worker, runs work, which must not return.
template <typename Work>
void start_workers(std::size_t count, Work &&work)
{
    for (std::size_t slot = 0; slot < count && pool_stop_signal() == 0; ++slot) {
        if (pool_slot(slot).pid == 0 && fork_worker(slot) == 0) {
            work();
            _exit(1);  // never a second supervisor
        }
    }
}

// Frees the slots of the workers that have ended and forks a replacement
// into each, as start_workers does. A worker that ended within a second of
// its start (or a fork that failed) is replaced only after a pause, so that
// a fault on every start cannot make the supervisor spin.
void pause_after_quick_death(std::size_t slot);
template <typename Work>
void replace_ended_workers(std::size_t count, Work &&work)
{
    reap_ended_workers();
    for (std::size_t slot = 0; slot < count && pool_stop_signal() == 0; ++slot) {
        if (pool_slot(slot).pid != 0)
            continue;
        pause_after_quick_death(slot);
        if (pool_stop_signal() == 0 && fork_worker(slot) == 0) {
            work();
            _exit(1);
        }
    }
}
