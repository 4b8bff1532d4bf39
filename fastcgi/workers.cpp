#include "fastcgi/fastcgi.h"

#include <array>
#include <csignal>
#include <cstddef>

#include "fastcgi/status.h"
#include "process_pool/process_pool.h"

static_assert(static_cast<std::size_t>(max_workers) <= max_pool_workers, "every worker has a slot");

// The status page's lines of ended workers are freed before their
// replacements take lines of their own, so that the page never counts more
// workers than there are.
static void forget_ended_status_workers(std::size_t workers)
{
    std::array<pid_t, max_workers> live;
    std::size_t alive = 0;
    for (std::size_t slot = 0; slot < workers; ++slot) {
        if (pid_t pid = pool_slot(slot).pid; pid != 0)
            live[alive++] = pid;
    }
    forget_ended_status_workers(std::span<const pid_t>(live.data(), alive));
}

int run_workers(int listen_fd, int count, int timeout)
{
    // Asked to stop, the supervisor asks its workers with SIGTERM, which
    // lets each finish its request within the timeout.
    start_pool({.signals = {SIGTERM, SIGINT}, .pass_as = SIGTERM});
    auto serve = [&] { _exit(run_request_loop(listen_fd, timeout)); };
    std::size_t workers = static_cast<std::size_t>(count);
    start_workers(workers, serve);
    while (pool_stop_signal() == 0) {
        // An ended worker, or a fork that failed, is replaced once its
        // slot's pause is over, which wakes the wait.
        wait_for_pool(-1);
        reap_ended_workers();
        forget_ended_status_workers(workers);
        replace_ended_workers(workers, serve);
    }
    // Workers end within the timeout of SIGTERM on their own; any still
    // there then is killed, so that the supervisor does not outlive them.
    wait_for_all_workers(timeout);
    return 0;
}
