#include "process_pool/process_pool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

std::int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::array<PoolSlot, max_pool_workers> slots{};
PoolRules rules{};
volatile std::sig_atomic_t stop_signal = 0;
std::array<int, 2> wake{-1, -1};                   // a byte on it wakes wait_for_pool
std::array<struct sigaction, max_stop_signals> old_stop_actions{};
struct sigaction old_child_action{};

void wake_up()
{
    int saved = errno;
    char byte = 0;
    (void)!::write(wake[1], &byte, 1);  // full: a wake is already waiting
    errno = saved;
}

void pass_on(int signal_number)
{
    for (const PoolSlot &slot : slots) {
        if (slot.pid > 0)
            ::kill(slot.pid, signal_number);
    }
}

int passed_signal()
{
    return rules.pass_as != 0 ? rules.pass_as : stop_signal;
}

void on_stop(int signal_number)
{
    if (stop_signal == 0)
        stop_signal = signal_number;
    pass_on(passed_signal());
    wake_up();
}

void on_child(int)
{
    wake_up();
}

// The stop signals and SIGCHLD, as a set.
sigset_t pool_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int signal_number : rules.signals) {
        if (signal_number != 0)
            sigaddset(&set, signal_number);
    }
    return set;
}

void restore_old_actions()
{
    for (std::size_t i = 0; i < max_stop_signals && rules.signals[i] != 0; ++i)
        sigaction(rules.signals[i], &old_stop_actions[i], nullptr);
    sigaction(SIGCHLD, &old_child_action, nullptr);
}

void close_wake()
{
    for (int &fd : wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

PoolSlot *slot_of(pid_t pid)
{
    for (PoolSlot &slot : slots) {
        if (slot.pid == pid)
            return &slot;
    }
    return nullptr;
}

// Notes the worker's end in its slot.
void note_end(pid_t pid, int status)
{
    if (PoolSlot *slot = slot_of(pid)) {
        slot->pid = 0;
        slot->status = status;
    }
}

}  // namespace

void start_pool(const PoolRules &given)
{
    rules = given;
    stop_signal = 0;
    if (wake[0] < 0)
        (void)!::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK);
    struct sigaction action{};
    action.sa_handler = on_stop;
    action.sa_flags = SA_RESTART;
    action.sa_mask = pool_signals();  // one handler at a time, each seeing the slots whole
    for (std::size_t i = 0; i < max_stop_signals && rules.signals[i] != 0; ++i)
        sigaction(rules.signals[i], &action, &old_stop_actions[i]);
    struct sigaction child{};
    child.sa_handler = on_child;
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, &old_child_action);
}

void end_pool()
{
    restore_old_actions();
    close_wake();
    slots = {};
    rules = {};
    stop_signal = 0;
}

int pool_stop_signal()
{
    return stop_signal;
}

const PoolSlot &pool_slot(std::size_t slot)
{
    return slots[slot];
}

pid_t fork_worker(std::size_t slot)
{
    // The pool's signals wait while the slot is filled, so that a stop is
    // passed on to the new worker too, and reach a worker only once it takes
    // them its own way.
    sigset_t held = pool_signals(), before;
    sigprocmask(SIG_BLOCK, &held, &before);
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = ::fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // a supervisor killed outright takes its workers along
        restore_old_actions();
        close_wake();
        slots = {};  // a worker has none of its own
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return 0;
    }
    int error = errno;
    slots[slot].pid = pid > 0 ? pid : 0;
    slots[slot].started_ms = now_ms();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return pid;
}

void reap_ended_workers()
{
    // A slot is freed with the signals held, so that no stop is passed on to
    // a pid reaped a moment ago, which the system may give to another process.
    sigset_t held = pool_signals(), before;
    sigprocmask(SIG_BLOCK, &held, &before);
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
        note_end(pid, status);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Waits for a byte on the wake pipe, for at most milliseconds (negative: no limit).
static void wait_to_be_woken(std::int64_t milliseconds)
{
    pollfd woken{wake[0], POLLIN, 0};
    int limit = milliseconds < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(milliseconds, INT_MAX));
    if (::poll(&woken, 1, limit) > 0) {
        char drained[64];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
    }
}

void wait_for_pool(int seconds)
{
    std::int64_t now = now_ms();
    std::int64_t limit = seconds < 0 ? -1 : seconds * std::int64_t{1000};
    for (const PoolSlot &slot : slots) {
        std::int64_t pause_left = slot.started_ms + rules.respawn_pause_ms - now;
        if (slot.pid == 0 && pause_left > 0 && (limit < 0 || pause_left < limit))
            limit = pause_left;
    }
    wait_to_be_woken(limit);
}

static bool workers_left()
{
    for (const PoolSlot &slot : slots) {
        if (slot.pid > 0)
            return true;
    }
    return false;
}

void wait_for_all_workers(int seconds)
{
    if (stop_signal != 0)
        pass_on(passed_signal());
    std::int64_t start = now_ms();
    bool killed = false;
    for (reap_ended_workers(); workers_left(); reap_ended_workers()) {
        // A worker that ends meanwhile wakes the wait through SIGCHLD's byte.
        std::int64_t left = seconds < 0 || killed ? -1 : seconds * std::int64_t{1000} - (now_ms() - start);
        if (seconds >= 0 && !killed && left <= 0) {
            pass_on(SIGKILL);
            killed = true;
            continue;
        }
        wait_to_be_woken(left);
    }
}

bool slot_may_be_filled(std::size_t slot)
{
    return now_ms() - slots[slot].started_ms >= rules.respawn_pause_ms;
}

void end_if_stopped()
{
    if (stop_signal == 0)
        return;
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
}
