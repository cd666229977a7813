/*
 * DescriptorOutput is run against real descriptors: a regular file, pipes whose reader is idle or
 * slow, and a pipe without a reader. Each test pairs the output with a WriteWatch that carries the
 * stall time, then checks the result of write for the bytes written, the stalled flag and the
 * error. A stall and a system error are expected to be told apart.
 */
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "mediadump_helpers.hpp"
#include "tessaline/descriptoroutput.hpp"

using namespace tessaline_test;

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a pipe, closed with it; the writing end blocking or not.
struct Pipe {
    explicit Pipe(bool nonblocking) {
        // pipe2 applies O_NONBLOCK to both ends, so the flags of the reading end are cleared
        // afterwards. The slow reader's read then waits for data, and the parameter affects the
        // writing end alone.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)), 0);
        ::fcntl(fds[0], F_SETFL, 0);
    }
    ~Pipe() {
        // A test that closes an end itself sets its entry to -1, so that the descriptor number is
        // not closed a second time here.
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int fds[2] = {-1, -1};
};

}  // namespace

TEST(DescriptorOutput, ARegularFileGetsEveryByte) {
    ScratchDir dir;
    int const fd = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    tl::WriteWatch watch(100);
    tl::DescriptorOutput out(fd, watch);
    EXPECT_TRUE(out.regular());
    std::string const bytes(3 << 20, 'r');
    auto const written = out.write(bytes.data(), bytes.size());
    ::close(fd);
    EXPECT_EQ(written.written, bytes.size());
    EXPECT_FALSE(written.stalled);
    EXPECT_EQ(read_file(dir.file("out")), bytes);
}

// A pipe whose reader reads nothing takes what it holds, then the write gives up after
// the stall time; one whose reader reads a little at a time, slower than the stall time
// as a whole, gets every byte. Blocking and non-blocking descriptors alike.
TEST(DescriptorOutput, GivesUpOnlyOnADestinationThatTakesNothing) {
    for (bool const nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        {
            Pipe pipe(nonblocking);
            tl::WriteWatch watch(300);
            tl::DescriptorOutput out(pipe.fds[1], watch);
            // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write cannot
            // finish while nobody reads.
            std::string const bytes(1 << 20, 's');
            auto const started = Clock::now();
            auto const written = out.write(bytes.data(), bytes.size());
            EXPECT_TRUE(written.stalled);
            EXPECT_EQ(written.error, 0);
            // The count must equal the pipe's capacity as the kernel reports it, for instance
            // 65536: what went in before the stall is still counted.
            EXPECT_EQ(written.written, static_cast<size_t>(::fcntl(pipe.fds[1], F_GETPIPE_SZ)));
            EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
            EXPECT_FALSE(watch.stalled()) << "the write is over";
        }
        {
            Pipe pipe(nonblocking);
            tl::WriteWatch watch(300);
            tl::DescriptorOutput out(pipe.fds[1], watch);
            std::string const bytes(256 << 10, 'p');
            std::string got;
            std::thread reader([&] {
                char buf[16 << 10];
                // The loop ends on the byte count because the writing end stays open in this
                // process, so no end of file would arrive. Each pause of about 20 ms is well under
                // the 300 ms stall time.
                while (got.size() < bytes.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ssize_t const n = ::read(pipe.fds[0], buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, static_cast<size_t>(n));
                }
            });
            auto const written = out.write(bytes.data(), bytes.size());
            reader.join();
            EXPECT_FALSE(written.stalled);
            EXPECT_EQ(written.written, bytes.size());
            // Comparing inside EXPECT_TRUE keeps 256 KiB of text out of the failure message.
            EXPECT_TRUE(got == bytes);
        }
    }
}

TEST(DescriptorOutput, AReaderThatWentAwayIsAnError) {
    Pipe pipe(false);
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    tl::WriteWatch watch(300);
    tl::DescriptorOutput out(pipe.fds[1], watch);
    // Writing to a pipe without a reader also raises SIGPIPE, whose default action ends the
    // process, so EPIPE can be seen here only if that signal is ignored, blocked or handled.
    auto const written = out.write("bytes", 5);
    EXPECT_EQ(written.error, EPIPE);
    EXPECT_FALSE(written.stalled);
}
