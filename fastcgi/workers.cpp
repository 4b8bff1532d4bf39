#include "fastcgi/fastcgi.h"

#include <csignal>
#include <cstddef>

#include "process_pool/process_pool.h"

static_assert(static_cast<std::size_t>(max_workers) <= max_pool_workers, "every worker has a slot");

int run_workers(int listen_fd, int count, int timeout)
{
    // Asked to stop, the supervisor asks its workers with SIGTERM, which
    // lets each finish its request within the timeout.
    start_pool({.signals = {SIGTERM, SIGINT}, .pass_as = SIGTERM});
    auto serve = [&] { _exit(run_request_loop(listen_fd, timeout)); };
    std::size_t workers = static_cast<std::size_t>(count);
    start_workers(workers, serve);
    while (pool_stop_signal() == 0) {
        // A failed fork leaves a slot empty; it is tried again within a second.
        wait_for_pool(1);
        replace_ended_workers(workers, serve);
    }
    // Workers end within the timeout of SIGTERM on their own; any still
    // there then is killed, so that the supervisor does not outlive them.
    wait_for_all_workers(timeout);
    return 0;
}
