// A signal that arrives while a read or a write waits interrupts it with
// EINTR (its handler set without SA_RESTART, as a program may set one): the
// routines wait on, and the bytes arrive whole.
#include "io/descriptor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/thread_waits.h"

namespace {

volatile std::sig_atomic_t interruptions = 0;

void count_interruption(int) { interruptions = interruptions + 1; }

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!threads_are_shown())
            GTEST_SKIP() << "no /proc to see where a thread waits";
        ASSERT_EQ(pipe(ends), 0);
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: a waiting call ends with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
        interruptions = 0;
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &before, nullptr);
        close(ends[0]);
        if (ends[1] >= 0)
            close(ends[1]);
    }

    // Once the thread waits in the call, a signal interrupts it, and the
    // handler's count shows that it came: true. False when the thread
    // finished or never waited.
    bool interrupt_when_in(pid_t thread, pthread_t handle, long call, const std::atomic<bool> &finished)
    {
        if (!wait_until([&] { return waiting_call(thread) == call; }, finished))
            return false;
        pthread_kill(handle, SIGUSR1);
        return wait_until([] { return interruptions > 0; }, finished);
    }

    int ends[2] = {-1, -1};
    struct sigaction before {};
};

TEST_F(Interrupted, AWriteGoesOnAfterASignal)
{
    const int room = fcntl(ends[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    const std::string filling(static_cast<std::size_t>(room), 'f');
    ASSERT_EQ(write(ends[1], filling.data(), filling.size()), room);  // the next write waits at once
    std::string sent;
    for (int i = 0; sent.size() < 300000; ++i)
        sent += std::to_string(i) + '\n';

    std::atomic<pid_t> writer = 0;
    std::atomic<bool> finished = false;
    bool written = false;
    std::thread writing([&] {
        writer = gettid();
        written = write_all(ends[1], sent.data(), sent.size());
        finished = true;
        close(ends[1]);  // so that the reading ends, however far the writing went
        ends[1] = -1;
    });
    ASSERT_TRUE(wait_until([&] { return writer != 0; }, finished));
    bool interrupted = interrupt_when_in(writer, writing.native_handle(), SYS_write, finished);
    std::string received;
    char chunk[8192];
    for (std::ptrdiff_t n; (n = read_some(ends[0], chunk, sizeof chunk)) > 0;)
        received.append(chunk, static_cast<std::size_t>(n));
    writing.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == filling + sent) << received.size() << " of " << filling.size() + sent.size() << " bytes";
}

TEST_F(Interrupted, AReadGoesOnAfterASignal)
{
    std::atomic<pid_t> reader = 0;
    std::atomic<bool> finished = false;
    std::ptrdiff_t got = -2;
    char bytes[16] = {};
    std::thread reading([&] {
        reader = gettid();
        got = read_some(ends[0], bytes, sizeof bytes);
        finished = true;
    });
    ASSERT_TRUE(wait_until([&] { return reader != 0; }, finished));
    bool interrupted = interrupt_when_in(reader, reading.native_handle(), SYS_read, finished);
    ASSERT_EQ(write(ends[1], "late", 4), 4);  // only after the signal has been taken
    reading.join();
    EXPECT_TRUE(interrupted);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(bytes, 4), "late");
}

// A descriptor that takes nothing and reports nothing would have the loop
// spin forever; /dev/full fails at once instead, and the error is the kernel's.
TEST(WriteAll, AFailedWriteGivesTheKernelsError)
{
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_FALSE(write_all(full, "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(write_all(full, "", 0));  // nothing to write is no failure
    close(full);
}

TEST(ReadSome, TheEndAndAFailureAreTold)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "ab", 2), 2);
    close(ends[1]);
    char bytes[8];
    EXPECT_EQ(read_some(ends[0], bytes, sizeof bytes), 2);
    EXPECT_EQ(read_some(ends[0], bytes, sizeof bytes), 0);
    close(ends[0]);
    errno = 0;
    EXPECT_EQ(read_some(ends[0], bytes, sizeof bytes), -1);  // closed: EBADF
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
