#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mediadump_helpers.hpp"
#include "tessaline/outputio.hpp"

using namespace tessaline_test;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP listener of 127.0.0.1 with a small receive buffer whose connections the kernel
// completes and no one reads.
class SilentListener {
public:
    SilentListener() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int const small = 4096;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(_fd, 4), 0);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        _port = ntohs(sa.sin_port);
    }
    ~SilentListener() { ::close(_fd); }

    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(_port); }

private:
    int _fd;
    int _port = 0;
};

// Writes bytes through the context and flushes; FFmpeg's error, or 0.
int write_through(AVIOContext* io, std::string const& bytes) {
    avio_write(io, reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    avio_flush(io);
    return io->error;
}

}  // namespace

TEST(OutputIO, TargetsWithoutASchemeAreLocalFilesAsFFmpegReadsThem) {
    struct Case {
        char const* target;
        bool local;
    } const cases[] = {
        {"/rec/out.ts", true}, {"rec.ts", true},        {"file:/rec/out.ts", true}, {"dir/x:y.ts", true},
        {"tcp://h:1", false},  {"rtmp://h/a/b", false}, {"pipe:3", false},          {"srt+x://h", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::mux::is_local_path(c.target), c.local) << c.target;
}

TEST(OutputIO, AFileIsWrittenAndSeekable) {
    ScratchDir dir;
    tl::WriteWatch watch(300);
    tl::mux::Options options;
    {
        tl::mux::OutputIO io(dir.file("out"), watch, options);
        EXPECT_EQ(io.context()->seekable, AVIO_SEEKABLE_NORMAL);
        EXPECT_EQ(write_through(io.context(), "0123456789"), 0);
        EXPECT_EQ(avio_seek(io.context(), 2, SEEK_SET), 2);
        EXPECT_EQ(write_through(io.context(), "ab"), 0);
        EXPECT_EQ(avio_size(io.context()), 10);
    }
    EXPECT_EQ(read_file(dir.file("out")), "01ab456789");
}

// Opening a FIFO's writing end never waits for a reader: without one it fails at once.
TEST(OutputIO, AFifoWithoutAReaderFailsToOpen) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    tl::WriteWatch watch(300);
    tl::mux::Options options;
    try {
        tl::mux::OutputIO io(dir.file("fifo"), watch, options);
        ADD_FAILURE();
    } catch (tl::mux::OpenError const& e) {
        EXPECT_EQ(e.code(), AVERROR(ENXIO));
        EXPECT_EQ(std::string(e.what()), "Cannot open avio, err='No such device or address' [-6]");
    }
}

// The peer takes the first bytes into its buffers, then nothing: the write gives up after
// the stall time, and every later write fails at once. The protocol took its option; the
// one it does not know is left for the muxer.
TEST(OutputIO, AUrlThatTakesNoBytesStallsAndStaysDead) {
    SilentListener peer;
    tl::WriteWatch watch(300);
    tl::mux::Options options{{"send_buffer_size", "4096"}, {"no_such_option", "1"}};
    tl::mux::OutputIO io(peer.url(), watch, options);
    EXPECT_EQ(options, (tl::mux::Options{{"no_such_option", "1"}}));
    EXPECT_FALSE(io.stalled());
    auto const started = Clock::now();
    EXPECT_LT(write_through(io.context(), std::string(1 << 20, 't')), 0);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(io.stalled());
    auto const again = Clock::now();
    io.context()->error = 0;
    EXPECT_LT(write_through(io.context(), "more"), 0);
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(100));
}

TEST(OutputIO, APipeDescriptorIsWrittenAndLeftOpen) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    tl::WriteWatch watch(300);
    tl::mux::Options options;
    {
        tl::mux::OutputIO io("pipe:" + std::to_string(fds[1]), watch, options);
        EXPECT_EQ(io.context()->seekable, 0);
        EXPECT_EQ(write_through(io.context(), "through"), 0);
    }
    EXPECT_EQ(::write(fds[1], "!", 1), 1) << "the descriptor stays open";
    ::close(fds[1]);
    char buf[16];
    EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(fds[0], buf, sizeof buf))), "through!");
    ::close(fds[0]);
}
