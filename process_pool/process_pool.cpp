#include "process_pool/process_pool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A worker that dies sooner than this after its start is replaced only after
// a pause.
inline constexpr int quick_death_seconds = 1;

namespace {

std::array<PoolSlot, max_pool_workers> slots{};
PoolStop stop_settings{};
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
    return stop_settings.pass_as != 0 ? stop_settings.pass_as : stop_signal;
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
    for (int signal_number : stop_settings.signals) {
        if (signal_number != 0)
            sigaddset(&set, signal_number);
    }
    return set;
}

void restore_old_actions()
{
    for (std::size_t i = 0; i < max_stop_signals && stop_settings.signals[i] != 0; ++i)
        sigaction(stop_settings.signals[i], &old_stop_actions[i], nullptr);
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

void start_pool(const PoolStop &stop)
{
    stop_settings = stop;
    stop_signal = 0;
    if (wake[0] < 0)
        (void)!::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK);
    struct sigaction action{};
    action.sa_handler = on_stop;
    action.sa_flags = SA_RESTART;
    action.sa_mask = pool_signals();  // one handler at a time, each seeing the slots whole
    for (std::size_t i = 0; i < max_stop_signals && stop.signals[i] != 0; ++i)
        sigaction(stop.signals[i], &action, &old_stop_actions[i]);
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
    stop_settings = {};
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
    slots[slot].started = std::time(nullptr);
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

// Waits for a byte on the wake pipe, for at most milliseconds (-1: no limit).
static void wait_to_be_woken(int milliseconds)
{
    pollfd woken{wake[0], POLLIN, 0};
    if (::poll(&woken, 1, milliseconds) > 0) {
        char drained[64];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
    }
}

void wait_for_pool(int seconds)
{
    wait_to_be_woken(seconds * 1000);
}

static bool workers_left()
{
    for (const PoolSlot &slot : slots) {
        if (slot.pid > 0)
            return true;
    }
    return false;
}

static long milliseconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void wait_for_all_workers(int seconds)
{
    if (stop_signal != 0)
        pass_on(passed_signal());
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    for (reap_ended_workers(); workers_left(); reap_ended_workers()) {
        // A worker that ends meanwhile wakes the wait through SIGCHLD's byte.
        long left = seconds < 0 || killed ? -1 : seconds * 1000L - milliseconds_since(start);
        if (seconds >= 0 && !killed && left <= 0) {
            pass_on(SIGKILL);
            killed = true;
            continue;
        }
        wait_to_be_woken(static_cast<int>(left));
    }
}

void pause_after_quick_death(std::size_t slot)
{
    if (std::time(nullptr) - slots[slot].started < quick_death_seconds)
        ::sleep(quick_death_seconds);
}

void end_if_stopped()
{
    if (stop_signal == 0)
        return;
    std::signal(stop_signal, SIG_DFL);
    std::raise(stop_signal);
}
