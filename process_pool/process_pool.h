// The worker processes of one supervisor: FastCGI's --workers and render's
// jobs. Each worker has a slot; the supervisor forks into empty slots,
// reaps the workers that end (and, where it keeps a number of them, forks
// their replacements), and passes a signal that stops it on to every
// worker at once. A worker never outlives a supervisor killed outright.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

inline constexpr std::size_t max_pool_workers = 1024;
// At most this many signals stop a pool.
inline constexpr std::size_t max_stop_signals = 3;
// A slot gets a new worker no sooner than this after its last one was
// forked, so that a worker that dies at once cannot make the supervisor spin.
inline constexpr std::int64_t respawn_pause_milliseconds = 1000;

struct PoolSlot {
    pid_t        pid;         // the worker in it; 0 when it is empty
    std::int64_t started_ms;  // when its last worker was forked (or failed to be), on the monotonic clock
    int          status;      // how its last worker ended, as waitpid gives it
};

// Which signals stop the supervisor, what its workers are sent then, and
// how long an empty slot waits for a new worker.
struct PoolRules {
    std::array<int, max_stop_signals> signals;  // 0 after the last
    int                               pass_as;  // 0: the signal received itself
    std::int64_t                      respawn_pause_ms = respawn_pause_milliseconds;
};

// From now on the stop signals are caught: the first one received is kept,
// and passed on to every worker at once. A worker that ends wakes
// wait_for_pool. Workers are forked with the signals' old ways restored.
void start_pool(const PoolRules &rules);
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
// Waits until a worker ends, a stop comes, an empty slot's pause is over or
// the seconds pass (never, when negative).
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

// True when an empty slot's pause is over and a worker may be forked into it.
bool slot_may_be_filled(std::size_t slot);

// Frees the slots of the workers that have ended and forks a replacement
// into each, as start_workers does, once the slot's pause is over; it waits
// for nothing, and wait_for_pool wakes when a pause ends.
template <typename Work>
void replace_ended_workers(std::size_t count, Work &&work)
{
    reap_ended_workers();
    for (std::size_t slot = 0; slot < count && pool_stop_signal() == 0; ++slot) {
        if (pool_slot(slot).pid == 0 && slot_may_be_filled(slot) && fork_worker(slot) == 0) {
            work();
            _exit(1);
        }
    }
}
