// The worker processes a run forks to share out a batch, and the signals
// that stop them: SIGINT, SIGTERM or SIGHUP to the coordinator is passed on
// to every worker (each removes its temporary file), and the coordinator
// then ends as that signal would have ended it.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t max_pool_workers = 1024;

// From now on the stop signals are passed on to the workers.
void pass_on_stop_signals();
// The stop signal received, or 0.
int stop_signal_received();
// Forks a worker, at most max_pool_workers at a time: 0 in the worker, its
// pid in the coordinator, -1 (errno) when it cannot be forked.
pid_t fork_worker();
// Waits until every worker forked has ended.
void reap_workers();
// Ends the process as the stop signal received would have, if one was.
void end_if_stopped();
