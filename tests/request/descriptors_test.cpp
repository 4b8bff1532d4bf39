// Standard input and output as web servers hand them over: non-blocking
// descriptors whose data comes late or whose reader is slow, and terminals
// that fail with EIO.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "request/form_data.h"
#include "request/output.h"
#include "request/request.h"
#include "support/thread_waits.h"

namespace {

// Adds O_NONBLOCK to the flags already set, so the others survive. ASSERT_EQ returns only from
// this helper, so the calling test goes on after a failure.
void set_nonblocking(int fd)
{
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// A terminal whose other side has closed: reads and writes on it fail with EIO.
int orphaned_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    // The terminal must be opened while the master is still open, since its name is looked up
    // through the master. Closing the master then cuts off the other side.
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    close(master);
    return terminal;
}

// Bytes waiting in the pipe.
int waiting_bytes(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The largest body these tests read, as a site's limit would be.
constexpr std::int64_t body_limit = 1024 * 1024;

class Descriptors : public ::testing::Test {
protected:
    void TearDown() override { release_request(request); }

    CgiRequest   request{};
    OutputStream out{};
    OutputBuffer buffer;
};

// Each part of the body is written only once the reader has taken all
// before it and waits for more.
TEST_F(Descriptors, ABodyThatComesLateOnANonBlockingInputIsWaitedFor)
{
    if (!threads_are_shown())
        GTEST_SKIP() << "no /proc to see where a thread waits";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    set_nonblocking(in[0]);
    const BodyInput input{nullptr, nullptr, in[0]};
    const std::string body = "a=1&b=" + std::string(100000, 'x');
    const pid_t reader = gettid();
    std::atomic<bool> finished = false;
    std::atomic<int> late_parts = 0;
    std::thread writer([&] {
        for (std::size_t at = 0; at < body.size(); at += 30000) {
            if (!wait_until([&] { return waiting_bytes(in[0]) == 0 && waits_in_poll(reader); }, finished)) {
                if (!finished) {  // the reader never waits: let it have the rest
                    ASSERT_EQ(write(in[1], body.data() + at, body.size() - at),
                              static_cast<ssize_t>(body.size() - at));
                }
                return;
            }
            ++late_parts;
            std::size_t n = std::min<std::size_t>(30000, body.size() - at);
            ASSERT_EQ(write(in[1], body.data() + at, n), static_cast<ssize_t>(n));
        }
    });
    request.env.content_length = static_cast<std::int32_t>(body.size());
    int result = read_form_body(request, input, body_limit);
    finished = true;
    writer.join();
    EXPECT_EQ(late_parts, 4);
    close(in[0]);
    close(in[1]);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(request.form.count, 2u);
    EXPECT_STREQ(request.form.first[1].value, body.substr(6).c_str());
}

// The reader begins only once the writer has filled the pipe and waits for room.
TEST_F(Descriptors, ASlowReaderOnANonBlockingOutputGetsEveryByte)
{
    if (!threads_are_shown())
        GTEST_SKIP() << "no /proc to see where a thread waits";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    set_nonblocking(out[1]);
    std::string received;
    const pid_t writer = gettid();
    std::atomic<bool> finished = false;
    std::atomic<bool> writer_waited = false;
    std::thread reader([&] {
        writer_waited = wait_until([&] { return waits_in_poll(writer); }, finished);
        char chunk[4096];
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
            received.append(chunk, static_cast<std::size_t>(n));
    });
    output_to_fd(this->out, buffer.bytes, out[1]);
    std::string sent;
    for (int i = 0; sent.size() < 1000000; ++i)
        sent += std::to_string(i) + '\n';
    for (std::size_t at = 0; at < sent.size(); at += 1000)
        output_write(this->out, std::string_view(sent).substr(at, 1000));
    output_flush(this->out);
    finished = true;
    EXPECT_FALSE(this->out.failed);
    EXPECT_EQ(this->out.error, 0);
    close(out[1]);
    reader.join();
    close(out[0]);
    EXPECT_TRUE(writer_waited);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(Descriptors, EioOnTheInputFailsTheBody)
{
    int terminal = orphaned_terminal();
    ASSERT_GE(terminal, 0);
    request.env.content_length = 5;
    EXPECT_EQ(read_form_body(request, {nullptr, nullptr, terminal}, body_limit), 2);
    EXPECT_EQ(request.form.count, 0u);
    close(terminal);
}

TEST_F(Descriptors, EioOnTheOutputIsRecordedAsAFailure)
{
    int terminal = orphaned_terminal();
    ASSERT_GE(terminal, 0);
    output_to_fd(out, buffer.bytes, terminal);
    output_write(out, "Content-type: text/html\n\nx");
    output_flush(out);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, EIO);
    close(terminal);
}

}  // namespace
