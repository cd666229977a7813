/*
 * Checks that a reader turns a file or an already open descriptor into a StartAll, a run of data
 * blocks and a closing StopAll. Each test starts the filter through a harness that records what it
 * emits, then waits on that record, because reading goes on apart from the test's own thread.
 * Pipes let a test decide when input arrives, pauses or ends.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mediadump_helpers.hpp"
#include "tessaline/filereader.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;

namespace {

// Both ends of a pipe, closed with it.
struct Pipe {
    Pipe() {
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close_write();
        ::close(fds[0]);
    }
    void write(std::string const& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void close_write() {
        if (fds[1] >= 0)
            ::close(fds[1]);
        // Marks the end as closed, so the destructor does not close the same number again after it
        // may have been given to another file.
        fds[1] = -1;
    }
    int fds[2];
};

std::vector<size_t> block_sizes(std::vector<MessagePtr> const& msgs) {
    std::vector<size_t> out;
    for (auto const& m : msgs)
        if (auto const* d = dynamic_cast<cmd::DumbData const*>(m.get()))
            out.push_back(d->data().second);
    return out;
}

bool ends_with_stop_all(Emitted& e) {
    auto m = e.messages();
    return !m.empty() && dynamic_cast<cmd::StopAll const*>(m.back().get());
}

}  // namespace

TEST(FileReader, RegularFileInBlocksOfAtMost8192Bytes) {
    ScratchDir dir;
    // An empty file gives no block at all, and 8193 bytes give a full block and one of a single
    // byte.
    struct Case {
        size_t size;
        std::vector<size_t> blocks;
    } const cases[] = {{0, {}}, {100, {100}}, {2 * 8192, {8192, 8192}}, {8193, {8192, 1}}};
    for (auto const& tc : cases) {
        std::string const content(tc.size, 'q');
        write_file(dir.file("in"), content);
        Harness<tl::FileReader> h(dir.file("in"));
        tl::start(h.filter);
        ASSERT_TRUE(eventually([&] { return ends_with_stop_all(h.emitted); })) << tc.size;
        auto msgs = h.emitted.messages();
        EXPECT_TRUE(dynamic_cast<cmd::StartAll const*>(msgs.front().get()));
        EXPECT_EQ(block_sizes(msgs), tc.blocks) << tc.size;
        // The two others are StartAll and StopAll: 8193 bytes make four messages.
        EXPECT_EQ(msgs.size(), tc.blocks.size() + 2);
        EXPECT_EQ(bytes_of(msgs), content);
    }
}

TEST(FileReader, MissingFileIsAnErrorAndIsNotCreated) {
    ScratchDir dir;
    try {
        tl::FileReader reader(dir.file("missing"));
        ADD_FAILURE();
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("Error opening " + dir.file("missing")), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(FileReader, BlocksFollowTheReads) {
    Pipe pipe;
    Harness<tl::FileReader> h(pipe.fds[0]);
    tl::start(h.filter);
    for (size_t n = 1; n <= 3; ++n) {
        pipe.write(std::string(100, 'a'));
        // Message n + 1 is block n, after StartAll. Without this wait two writes could sit in the
        // pipe together and come out of one read as a block of 200 bytes.
        ASSERT_TRUE(h.emitted.wait_for(n + 1));
    }
    pipe.close_write();
    ASSERT_TRUE(eventually([&] { return ends_with_stop_all(h.emitted); }));
    EXPECT_EQ(block_sizes(h.emitted.messages()), (std::vector<size_t>{100, 100, 100}));
}

TEST(FileReader, UpstreamStopAllEndsReadingWithoutAStopAllOfItsOwn) {
    Pipe pipe;
    Harness<tl::FileReader> h(pipe.fds[0]);
    tl::start(h.filter);
    MessagePtr const stop(new cmd::StopAll);
    h.feed(stop);
    ASSERT_TRUE(h.emitted.wait_for(2));
    EXPECT_EQ(h.emitted.messages()[1], stop);
    // A read already waiting may still deliver this block; the end of input that follows
    // is never read.
    pipe.write("late");
    pipe.close_write();
    destroy(h.filter);
    auto msgs = h.emitted.messages();
    // StartAll, the fed StopAll and perhaps the late block; a fourth message would be a StopAll of
    // the reader's own.
    ASSERT_LE(msgs.size(), 3u);
    if (msgs.size() == 3) {
        EXPECT_EQ(bytes_of(msgs[2]), "late");
    }
}

TEST(FileReader, DestructionEndsAReaderWaitingOnAQuietInput) {
    Pipe pipe;
    Harness<tl::FileReader> h(pipe.fds[0]);
    tl::start(h.filter);
    // The write end stays open, so no end of input can end the read in place of the destruction.
    ASSERT_TRUE(h.emitted.wait_for(1));
    destroy(h.filter);
    EXPECT_EQ(h.emitted.messages().size(), 1u);
    EXPECT_NE(::fcntl(pipe.fds[0], F_GETFD), -1) << "a handed-in descriptor stays open";
}

TEST(FileReader, ReadErrorIsLoggedAndEndsTheJob) {
    ScratchDir dir;
    // A directory can be opened for reading, but read() on it fails, which gives a genuine read
    // error.
    int const fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    LogCapture log;
    {
        Harness<tl::FileReader> h(fd);
        tl::start(h.filter);
        ASSERT_TRUE(eventually([&] { return ends_with_stop_all(h.emitted); }));
        EXPECT_EQ(h.emitted.messages().size(), 2u);
    }
    EXPECT_TRUE(log.contains("Error reading from <fd=" + std::to_string(fd) + ">"));
    ::close(fd);
}
