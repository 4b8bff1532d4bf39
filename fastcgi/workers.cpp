#include "fastcgi/fastcgi.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// A worker that dies sooner than this after its start is replaced only after
// a pause, so that a fault on every start cannot make the supervisor spin.
inline constexpr int quick_death_seconds = 1;

struct Worker {
    pid_t  pid;      // 0: the slot is empty
    time_t started;  // when it was forked
};

static void start_worker(Worker &worker, int listen_fd, int timeout, const sigset_t &old_mask)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // a supervisor killed outright takes its workers along
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        _exit(run_request_loop(listen_fd, timeout));
    }
    worker = {pid > 0 ? pid : 0, time(nullptr)};
}

static Worker *worker_of(std::array<Worker, max_workers> &workers, pid_t pid)
{
    for (Worker &worker : workers) {
        if (worker.pid == pid)
            return &worker;
    }
    return nullptr;
}

static void replace_dead_workers(std::array<Worker, max_workers> &workers, int count, int listen_fd,
                                 int timeout, const sigset_t &old_mask)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (Worker *dead = worker_of(workers, pid))
            dead->pid = 0;
    }
    for (int i = 0; i < count; ++i) {
        Worker &worker = workers[static_cast<std::size_t>(i)];
        if (worker.pid != 0)
            continue;
        if (time(nullptr) - worker.started < quick_death_seconds)
            sleep(quick_death_seconds);
        start_worker(worker, listen_fd, timeout, old_mask);
    }
}

// Workers end within the timeout of SIGTERM on their own; any still there
// then is killed, so that the supervisor does not outlive them.
static void stop_workers(std::array<Worker, max_workers> &workers, int timeout)
{
    for (const Worker &worker : workers) {
        if (worker.pid != 0)
            kill(worker.pid, SIGTERM);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline{now.tv_sec + timeout, now.tv_nsec};
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    for (;;) {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (Worker *dead = worker_of(workers, pid))
                dead->pid = 0;
        }
        if (pid < 0 && errno == ECHILD)
            return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000 * 1000 * 1000;
        }
        if (left.tv_sec < 0)
            break;
        sigtimedwait(&child, nullptr, &left);
    }
    for (const Worker &worker : workers) {
        if (worker.pid != 0)
            kill(worker.pid, SIGKILL);
    }
    int status;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}

int run_workers(int listen_fd, int count, int timeout)
{
    sigset_t watched, old_mask;
    sigemptyset(&watched);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&watched, signal);
    sigprocmask(SIG_BLOCK, &watched, &old_mask);

    static std::array<Worker, max_workers> workers{};
    for (int i = 0; i < count; ++i)
        start_worker(workers[static_cast<std::size_t>(i)], listen_fd, timeout, old_mask);
    for (;;) {
        // A failed fork leaves a slot empty; it is tried again within a second.
        timespec tick{quick_death_seconds, 0};
        int signal = sigtimedwait(&watched, nullptr, &tick);
        if (signal == SIGTERM || signal == SIGINT)
            break;
        replace_dead_workers(workers, count, listen_fd, timeout, old_mask);
    }
    stop_workers(workers, timeout);
    return 0;
}
