/*
 * Writes blocks through a FileWriter to a path or a handed-in descriptor and compares what
 * arrives. Tests that call the handler directly get write errors as exceptions on their own
 * thread; those that feed a harness must wait until the filter has worked through its messages.
 * The stall test also uses the failure reason in JobFailure, which outlives a single writer and is
 * therefore cleared before and after.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <boost/property_tree/info_parser.hpp>

#include "mediadump_helpers.hpp"
#include "tessaline/filewriter.hpp"
#include "tessaline/jobfailure.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// Returns only at the end of input or on an error, so every write end of a pipe must be closed
// first.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Feeds the blocks and waits until the writer has handled them.
void write_through(Harness<tl::FileWriter>& h, std::vector<std::string> const& blocks) {
    for (auto const& b : blocks)
        h.feed(block(b));
    MessagePtr const marker(new cmd::StopAll);
    h.feed(marker);
    // Messages are handled in order, so once this very StopAll, compared by pointer, has come out,
    // the blocks before it are done.
    ASSERT_TRUE(eventually([&] {
        auto m = h.emitted.messages();
        return !m.empty() && m.back() == marker;
    }));
}

}  // namespace

TEST(FileWriter, WritesBlocksInOrderAndTruncatesTheFile) {
    ScratchDir dir;
    // Longer than the 12 bytes written below, so a file that was not truncated would still end in
    // old bytes.
    write_file(dir.file("out"), std::string(100, 'o'));
    Harness<tl::FileWriter> h(dir.file("out"));
    write_through(h, {"first ", "", "second"});
    EXPECT_EQ(read_file(dir.file("out")), "first second");
}

TEST(FileWriter, CreatesTheFileWithMode0644) {
    ScratchDir dir;
    // With a usual umask of 022 a file created with 0666 would also end up as 0644; a zero umask
    // shows the mode asked for.
    mode_t const old = ::umask(0);
    { tl::FileWriter writer(dir.file("new")); }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileWriter, FileInAMissingDirectoryFailsToOpen) {
    ScratchDir dir;
    std::string const path = dir.file("no/such/file");
    try {
        tl::FileWriter writer(path);
        ADD_FAILURE();
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("Error opening " + path), std::string::npos);
    }
}

TEST(FileWriter, PipeWithoutReaderIsAWriteError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    tl::FileWriter writer(fds[1]);
    Block data("bytes");
    try {
        // EPIPE can come back only where SIGPIPE does not end the process, which is its default
        // action.
        writer.handler(&data);
        ADD_FAILURE();
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), EPIPE);
        EXPECT_NE(std::string(e.what()).find("Error writing to <fd=" + std::to_string(fds[1]) + ">"),
                  std::string::npos);
    }
    ::close(fds[1]);
}

TEST(FileWriter, NonBlockingDescriptorGetsEveryByte) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Far more than a pipe holds by default, so the writer meets a full pipe and has to carry on
    // after partial writes.
    std::string const big(1 << 20, 'b');
    std::string got;
    // Only the read end is made blocking again; the writer's end keeps O_NONBLOCK. The reading
    // needs its own thread, since the handler cannot finish until somebody empties the pipe.
    std::thread reader([&] {
        ::fcntl(fds[0], F_SETFL, 0);
        while (got.size() < big.size()) {
            char buf[4096];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    tl::FileWriter writer(fds[1]);
    Block data(big);
    writer.handler(&data);
    reader.join();
    EXPECT_TRUE(got == big);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(FileWriter, FactoryTakesFilenameElseDescriptor) {
    ScratchDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The first case gives both keys and the filename must win; the second has spaces around the
    // number, which must still be accepted.
    struct Case {
        std::string config;
        std::string file;
    } const cases[] = {
        {"filename \"" + dir.file("named") + "\"\nfd " + std::to_string(fds[1]), dir.file("named")},
        {"fd \" " + std::to_string(fds[1]) + " \"", ""},
    };
    for (auto const& tc : cases) {
        boost::property_tree::ptree params;
        std::istringstream in(tc.config);
        boost::property_tree::read_info(in, params);
        auto filter = fa::create_FileWriter({nullptr, &params, ""});
        Block data("via factory");
        dynamic_cast<tl::FileWriter&>(*filter).handler(&data);
        if (!tc.file.empty()) {
            EXPECT_EQ(read_file(tc.file), "via factory");
        }
    }
    ::close(fds[1]);
    // The text stands here once, from the second case; had the first used the descriptor too, it
    // would appear twice.
    EXPECT_EQ(read_all(fds[0]), "via factory");
    ::close(fds[0]);
}

// A pipe whose reader stops reading: the writer warns, naming itself and the
// destination, discards what comes during the pause, and once the reader reads again it
// finishes the block it was cut off in before the next, so the reader finds whole blocks
// only; the job fails for the loss.
TEST(FileWriter, ADestinationThatTakesNoBytesStallsAloneAndKeepsBlocksWhole) {
    LogCapture log;
    tl::JobFailure::clear();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Harness<tl::FileWriter> h(fds[1]);
    h.filter->set_name("out");
    h.filter->set_stall_timeout(200);
    // Together the two blocks exceed the 65536 bytes a Linux pipe holds by default: the first fits
    // whole, the second is cut partway.
    std::string const first(40000, '1');
    std::string const cut(40000, '2');
    h.feed(block(first));
    h.feed(block(cut));
    EXPECT_TRUE(log.contains("out: <fd=" + std::to_string(fds[1]) +
                             "> took no bytes for 200 ms: its blocks are discarded, tried again in 200 ms"));
    h.feed(block("lost"));

    std::string got;
    auto const drain = [&] {
        char buf[65536];
        pollfd ready{fds[0], POLLIN, 0};
        // Polls without waiting, because a read on the empty pipe would block while its write end
        // is open.
        while (::poll(&ready, 1, 0) == 1) {
            ssize_t const n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    };
    // Each round makes room and offers another block; those fed during the pause are discarded, so
    // how many rounds it takes depends on timing.
    ASSERT_TRUE(eventually([&] {
        drain();
        h.feed(block("|"));
        return log.text().find("out: <fd=" + std::to_string(fds[1]) + "> written again after a stall; ") !=
               std::string::npos;
    }));
    write_through(h, {"last"});
    drain();
    // The rest of the cut block has to come before any new one, with nothing in between.
    EXPECT_TRUE(got.starts_with(first + cut + "|")) << got.size();
    EXPECT_TRUE(got.ends_with("last"));
    EXPECT_EQ(got.find("lost"), std::string::npos);
    // Writing again does not take the failure back, since blocks were lost.
    ASSERT_TRUE(tl::JobFailure::reason());
    EXPECT_NE(tl::JobFailure::reason()->find(" blocks discarded while it took no bytes"), std::string::npos);
    tl::JobFailure::clear();
    ::close(fds[0]);
    ::close(fds[1]);
}
