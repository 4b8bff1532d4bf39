// The process pool in this process: workers forked into slots and reaped, a
// stop passed on to each of them, the grace after which they are killed, an
// ended worker replaced, and one that dies at once replaced only after a pause.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "process_pool/process_pool.h"

namespace {

// A pipe whose ends close with the test.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe()
    {
        for (int fd : ends) {
            if (fd >= 0)
                close(fd);
        }
    }
};

// What a worker does: says it is ready, then waits on a pipe that sends
// nothing until the test releases it (one byte each).
inline constexpr int released = 5;  // its exit status then

struct Waiting {
    Pipe ready, release;
    bool ignores_sigterm = false;

    [[noreturn]] void work()
    {
        if (ignores_sigterm)
            signal(SIGTERM, SIG_IGN);
        char byte = 'r';
        (void)!write(ready.ends[1], &byte, 1);
        _exit(read(release.ends[0], &byte, 1) == 1 ? released : 3);
    }
    // Waits until n workers have said they are ready.
    bool all_ready(std::size_t n)
    {
        for (char byte; n > 0; --n) {
            if (read(ready.ends[0], &byte, 1) != 1)
                return false;
        }
        return true;
    }
};

class ProcessPool : public ::testing::Test {
protected:
    void TearDown() override
    {
        wait_for_all_workers(0);  // nothing of one test left for the next
        end_pool();
    }
};

bool no_child_left()
{
    int status = 0;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST_F(ProcessPool, WorkersAreForkedIntoTheirSlotsAndReaped)
{
    start_pool({.signals = {SIGTERM}, .pass_as = 0});
    start_workers(3, [] { _exit(7); });
    for (std::size_t slot = 0; slot < 3; ++slot)
        EXPECT_GT(pool_slot(slot).pid, 0) << slot;
    EXPECT_EQ(pool_slot(3).pid, 0);
    wait_for_all_workers(-1);
    for (std::size_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(pool_slot(slot).pid, 0) << slot;
        EXPECT_TRUE(WIFEXITED(pool_slot(slot).status) && WEXITSTATUS(pool_slot(slot).status) == 7) << slot;
    }
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(pool_stop_signal(), 0);
}

// A signal the supervisor receives, and the one its workers are sent.
struct StopCase {
    const char *name;
    int         received;
    int         pass_as;
    int         workers_get;
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcessPoolStop : public ProcessPool, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ProcessPoolStop, IsPassedOnToEveryWorkerAtOnce)
{
    const StopCase &c = GetParam();
    start_pool({.signals = {SIGINT, SIGTERM, SIGHUP}, .pass_as = c.pass_as});
    Waiting waiting;
    start_workers(4, [&] { waiting.work(); });
    ASSERT_TRUE(waiting.all_ready(4));
    ASSERT_EQ(kill(getpid(), c.received), 0);  // the pool's handler runs before kill returns
    EXPECT_EQ(pool_stop_signal(), c.received);
    // Nothing releases the workers: only the signal passed on ends them.
    wait_for_all_workers(-1);
    for (std::size_t slot = 0; slot < 4; ++slot) {
        int status = pool_slot(slot).status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.workers_get) << slot << ": " << status;
    }
    EXPECT_TRUE(no_child_left());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessPoolStop, ::testing::Values(
    StopCase{"terminate_as_itself", SIGTERM, 0, SIGTERM},
    StopCase{"hang_up_as_itself", SIGHUP, 0, SIGHUP},
    StopCase{"interrupt_as_terminate", SIGINT, SIGTERM, SIGTERM}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

TEST_F(ProcessPool, AWorkerForkedAfterAStopIsStoppedWhenWaitedFor)
{
    start_pool({.signals = {SIGTERM}, .pass_as = 0});
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    Waiting waiting;
    start_workers(2, [&] { waiting.work(); });
    EXPECT_EQ(pool_slot(0).pid, 0) << "no worker is started once stopped";
    // One forked all the same, as between a supervisor's check and its fork.
    pid_t late = fork_worker(0);
    if (late == 0)
        waiting.work();
    ASSERT_GT(late, 0);
    ASSERT_TRUE(waiting.all_ready(1));
    wait_for_all_workers(-1);
    EXPECT_TRUE(WIFSIGNALED(pool_slot(0).status) && WTERMSIG(pool_slot(0).status) == SIGTERM)
        << pool_slot(0).status;
}

TEST_F(ProcessPool, WorkersLeftAfterTheGraceAreKilled)
{
    start_pool({.signals = {SIGTERM}, .pass_as = 0});
    Waiting waiting;
    waiting.ignores_sigterm = true;
    start_workers(2, [&] { waiting.work(); });
    ASSERT_TRUE(waiting.all_ready(2));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    wait_for_all_workers(1);
    for (std::size_t slot = 0; slot < 2; ++slot) {
        int status = pool_slot(slot).status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << slot << ": " << status;
    }
    EXPECT_TRUE(no_child_left());
}

TEST_F(ProcessPool, AnEndedWorkerIsReplacedInItsSlot)
{
    start_pool({.signals = {SIGTERM}, .pass_as = 0});
    Waiting waiting;
    auto work = [&] { waiting.work(); };
    start_workers(2, work);
    ASSERT_TRUE(waiting.all_ready(2));
    pid_t first[2] = {pool_slot(0).pid, pool_slot(1).pid};
    char byte = 'x';
    ASSERT_EQ(write(waiting.release.ends[1], &byte, 1), 1);  // one of them ends
    // Its end, and then the end of its slot's pause, wake the wait long
    // before the minute is out.
    auto start = std::chrono::steady_clock::now();
    auto holds_a_new_worker = [&](std::size_t slot) {
        return pool_slot(slot).pid != first[slot] && pool_slot(slot).pid != 0;
    };
    while (!holds_a_new_worker(0) && !holds_a_new_worker(1) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        wait_for_pool(60);
        replace_ended_workers(2, work);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the end woke nothing";
    std::size_t replaced = pool_slot(0).pid != first[0] ? 0 : 1;
    EXPECT_NE(pool_slot(replaced).pid, first[replaced]);
    ASSERT_GT(pool_slot(replaced).pid, 0);
    EXPECT_TRUE(WIFEXITED(pool_slot(replaced).status) && WEXITSTATUS(pool_slot(replaced).status) == released)
        << "the slot keeps how its last worker ended";
    EXPECT_EQ(pool_slot(1 - replaced).pid, first[1 - replaced]) << "the other worker is left as it was";
    EXPECT_TRUE(waiting.all_ready(1)) << "the replacement runs the same work";
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    wait_for_all_workers(-1);
    EXPECT_TRUE(no_child_left());
}

TEST_F(ProcessPool, AWorkerThatDiesAtOnceIsReplacedOnlyAfterAPause)
{
    using Clock = std::chrono::steady_clock;
    // A pause far shorter than the pool's own, so that the forks come quickly.
    constexpr std::int64_t pause_ms = 100;
    start_pool({.signals = {SIGTERM}, .pass_as = 0, .respawn_pause_ms = pause_ms});
    Pipe started;
    // Each worker says it has started, then dies: a fault on every start.
    auto work = [&] {
        char byte = 's';
        (void)!write(started.ends[1], &byte, 1);
        _exit(4);
    };
    constexpr std::size_t slots = 2, forks_each = 3;
    struct Forks {
        pid_t                          last = 0;
        std::vector<Clock::time_point> before, after;  // the call that forked it, on both sides
    };
    std::array<Forks, slots> forks{};
    auto note_forks = [&](Clock::time_point before) {
        for (std::size_t slot = 0; slot < slots; ++slot) {
            pid_t pid = pool_slot(slot).pid;
            if (pid != 0 && pid != forks[slot].last) {
                forks[slot].last = pid;
                forks[slot].before.push_back(before);
                forks[slot].after.push_back(Clock::now());
            }
        }
    };
    Clock::time_point before = Clock::now();
    start_workers(slots, work);
    note_forks(before);
    auto done = [&] {
        for (const Forks &f : forks) {
            if (f.before.size() < forks_each)
                return false;
        }
        return true;
    };
    // Each turn waits for a worker's end or a pause's: a few turns per fork,
    // not a spin.
    std::size_t turns = 0;
    for (; !done() && turns < 10 * slots * forks_each; ++turns) {
        wait_for_pool(30);
        before = Clock::now();
        replace_ended_workers(slots, work);
        note_forks(before);
    }
    ASSERT_TRUE(done()) << "after " << turns << " turns";
    for (std::size_t slot = 0; slot < slots; ++slot) {
        for (std::size_t i = 1; i < forks_each; ++i) {
            // The fork came within the call after `before`; a later one, no
            // sooner than the pause after it, ended its own call after that.
            // The pool keeps time in whole milliseconds: one may be lost to it.
            EXPECT_GE(forks[slot].after[i] - forks[slot].before[i - 1],
                      std::chrono::milliseconds(pause_ms - 1))
                << "slot " << slot << ", fork " << i;
        }
    }
    char byte;
    for (std::size_t n = 0; n < slots * forks_each; ++n)
        ASSERT_EQ(read(started.ends[0], &byte, 1), 1) << "every fork ran the work";
    wait_for_all_workers(-1);
    EXPECT_TRUE(WIFEXITED(pool_slot(0).status) && WEXITSTATUS(pool_slot(0).status) == 4) << pool_slot(0).status;
    EXPECT_TRUE(no_child_left());
}

}  // namespace
