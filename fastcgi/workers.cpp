#include "fastcgi/fastcgi.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

// Each worker writes a byte here once it waits for connections.
static std::array<int, 2> ready_pipe{-1, -1};

static void worker_ready()
{
    char byte = 0;
    (void)!::write(ready_pipe[1], &byte, 1);
    ::close(ready_pipe[1]);
    ready_pipe[1] = -1;
}

inline constexpr int ready_poll_milliseconds = 100;  // how often a replacement is due, at most, while starting

// Waits until as many workers as were asked for wait for connections (one
// that dies first is replaced, and its replacement counts): false when a
// stop came first.
template <typename Work>
static bool wait_until_ready(std::size_t workers, Work &&serve)
{
    std::size_t ready = 0;
    while (pool_stop_signal() == 0 && ready < workers) {
        pollfd woken{ready_pipe[0], POLLIN, 0};
        if (::poll(&woken, 1, ready_poll_milliseconds) > 0) {
            std::array<char, max_workers> bytes;
            ssize_t got = ::read(ready_pipe[0], bytes.data(), bytes.size());
            ready += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        reap_ended_workers();
        forget_ended_status_workers(workers);
        replace_ended_workers(workers, serve);
    }
    return pool_stop_signal() == 0;
}

int run_workers(const LoopSettings &settings, int count, int ready_fd)
{
    // Asked to stop, the supervisor asks its workers with SIGTERM, which
    // lets each finish its requests within the timeout.
    start_pool({.signals = {SIGTERM, SIGINT}, .pass_as = SIGTERM});
    if (::pipe2(ready_pipe.data(), O_CLOEXEC) != 0)
        return 1;
    LoopSettings worker = settings;
    worker.ready = worker_ready;
    worker.stopping = nullptr;  // the supervisor tells systemd
    auto serve = [&] {
        ::close(ready_pipe[0]);
        if (ready_fd >= 0)
            ::close(ready_fd);
        _exit(run_request_loop(worker));
    };
    std::size_t workers = static_cast<std::size_t>(count);
    start_workers(workers, serve);
    bool ready = wait_until_ready(workers, serve);
    for (int &fd : ready_pipe) {
        ::close(fd);
        fd = -1;
    }
    if (ready)
        tell_ready(ready_fd);
    while (pool_stop_signal() == 0) {
        // An ended worker, or a fork that failed, is replaced once its
        // slot's pause is over, which wakes the wait.
        wait_for_pool(-1);
        reap_ended_workers();
        forget_ended_status_workers(workers);
        replace_ended_workers(workers, serve);
    }
    tell_stopping();
    // The workers drain the socket and let it go; the supervisor's own copy
    // of one it made would keep it open, queuing connections nobody takes.
    if (settings.listener != ListenerKind::handed)
        ::close(settings.listen_fd);
    // Workers end within the timeout of SIGTERM on their own; any still
    // there then is killed, so that the supervisor does not outlive them.
    wait_for_all_workers(settings.timeout);
    return 0;
}
