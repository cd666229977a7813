/*
 * Writes each kind of output item into a non-blocking pipe and compares what comes out: plain
 * buffers, merged buffers, stream buffers and file ranges. An item's on_write returns true when it
 * is finished and false when it has to be called again, so the tests with small pipes alternate
 * between writing and emptying the pipe. System errors arrive as OSError with the number, its text
 * and the failed operation. Other checks cover ownership: destructor counters and descriptor
 * probes show when buffers, chunks and files are released.
 */
#include "utility/except.hpp"
#include "utility/iovec.hpp"
#include "utility/sendfile.hpp"
#include "utility/streambuffer.hpp"
#include "utility/writecallback.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace {

using namespace utility;
using utility::test::TempDir;

// A non-blocking pipe of a given capacity and a reader of what it holds.
struct Pipe {
    // Without O_NONBLOCK a write to a full pipe would block the test, which is itself the only
    // reader. The kernel may round the capacity up, hence the comparison with "at least".
    explicit Pipe(int capacity = 1 << 20) {
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, capacity), capacity);
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Reads until the pipe is empty, when read fails instead of waiting because the pipe is
    // non-blocking. This also makes room for the next on_write.
    std::string take() {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, n);
        return out;
    }
    int in() const { return fds[1]; }
    int fds[2];
};

// Adds one to the caller's counter when it is destroyed, so a test can see when an item lets go of
// its buffers. The counter must outlive the buffer.
struct CountedBuffer : WriteBuffer {
    CountedBuffer(std::string const& s, int& deleted) : WriteBuffer(s.data(), s.size()), _deleted(deleted) {}
    ~CountedBuffer() override { ++_deleted; }
    int& _deleted;
};

// An item of no bytes must report itself finished at once; if it returned false, a caller that
// repeats until true would never get past it.
TEST(WriteBuffer, EmptyItemsAreFinishedAtTheirFirstWrite) {
    Pipe p;
    WriteBuffer empty("", 0);
    EXPECT_TRUE(empty.on_write(p.in()));
    auto sb = std::make_unique<StreamBuffer>();
    sb->append("x", 0);
    EXPECT_EQ(sb->size(), 0u);
    EXPECT_TRUE(sb->on_write(p.in()));
    EXPECT_EQ(p.take(), "");
}

TEST(WriteBuffer, WritesAndFailsWithTheSystemError) {
    Pipe p;
    ConstBuffer b("hello");
    EXPECT_EQ(b.size(), 5u);
    EXPECT_TRUE(b.on_write(p.in()));
    EXPECT_EQ(p.take(), "hello");
    // Descriptor -1 makes the system call fail with EBADF, which is errno 9.
    ConstBuffer again("x");
    try {
        again.on_write(-1);
        FAIL();
    } catch (OSError const& e) {
        EXPECT_STREQ(e.what(), "errno=9(Bad file descriptor):write");
    }
}

TEST(IOVec, ConsecutiveBuffersMergeAndAStreamBufferStopsMerging) {
    std::string a = "one,", b = "two,", c = "three";
    auto* first = new WriteBuffer(a.data(), a.size());
    WriteBuffer second(b.data(), b.size());
    auto* third = new WriteBuffer(c.data(), c.size());
    // Merging two plain buffers creates a new IOVec that links both and will delete them, so first
    // and third are allocated with new and not deleted here.
    std::unique_ptr<WriteCallback> merged(first->merge(&second));
    ASSERT_TRUE(dynamic_cast<IOVec*>(merged.get()));
    auto* v = static_cast<IOVec*>(merged.get());
    // An IOVec takes a further buffer in place and returns itself. A null result means that
    // nothing was merged, so the stream buffer still belongs to its own pointer.
    EXPECT_EQ(v->merge(third), v);
    auto sb = std::make_unique<StreamBuffer>();
    EXPECT_EQ(v->merge(sb.get()), nullptr);
    EXPECT_EQ(first->merge(sb.get()), nullptr);
    EXPECT_EQ(v->size(), 13u);

    Pipe p;
    EXPECT_TRUE(v->on_write(p.in()));
    EXPECT_EQ(p.take(), "one,two,three");
    second.unlink();  // the IOVec must not delete a buffer that lives on the stack
}

TEST(IOVec, PartialWriteFreesFinishedBuffersAndContinuesLater) {
    int deleted = 0;
    std::string a(3000, 'a'), b(3000, 'b'), c(100, 'c');
    auto* first = new CountedBuffer(a, deleted);
    std::unique_ptr<WriteCallback> v(first->merge(new CountedBuffer(b, deleted)));
    Pipe p(4096);
    // The pipe takes 4096 of 6000 bytes: all 3000 of the first buffer, which is deleted at once,
    // and 1096 of the second. That leaves 1904.
    EXPECT_FALSE(v->on_write(p.in()));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(v->size(), 6000u - 4096u);
    // A buffer can still be merged after a partial write; it goes behind the remaining 1904 bytes.
    EXPECT_EQ(v->merge(new CountedBuffer(c, deleted)), v.get());
    std::string out = p.take();
    while (!v->on_write(p.in()))
        out += p.take();
    out += p.take();
    EXPECT_EQ(out, a + b + c);
    v.reset();
    EXPECT_EQ(deleted, 3);
}

TEST(StreamBuffer, CopiesIntoChunksAndWritesInOrder) {
    auto sb = std::make_unique<StreamBuffer>();
    // Needs at least three chunks, and the running alphabet would reveal chunks that were swapped
    // or cut.
    std::string big(2 * StreamBuffer::chunk_size + 100, 'z');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    sb->append(big.data(), big.size());
    std::ostream os(sb.get());
    os << " n=" << 42 << ' ' << 1.5;
    // The streamed text " n=42 1.5" adds 9 characters.
    EXPECT_EQ(sb->size(), big.size() + 9);
    Pipe p;
    EXPECT_TRUE(sb->on_write(p.in()));
    EXPECT_EQ(p.take(), big + " n=42 1.5");
}

// Both arrays are changed after they are appended. The 20-byte block comes out unchanged because
// it was copied, while the 33-byte block shows the change because only its address was kept. A
// caller must therefore keep large blocks alive and unaltered until they are written.
TEST(StreamBuffer, SmallStaticBlocksAreCopiedLargeOnesReferenced) {
    auto sb = std::make_unique<StreamBuffer>();
    char small[] = "twenty bytes exactly";
    char large[] = "thirty three bytes are referenced";
    sb->append_static(small, 20);
    sb->append_static(large, 33);
    sb->append_static("!");
    small[0] = 'T';
    large[0] = 'T';
    Pipe p;
    EXPECT_TRUE(sb->on_write(p.in()));
    EXPECT_EQ(p.take(), "twenty bytes exactlyThirty three bytes are referenced!");
}

TEST(StreamBuffer, PartialWriteThenAppendContinuesTheSameChunk) {
    auto sb = std::make_unique<StreamBuffer>();
    std::string head(6000, 'h'), tail(50, 't');
    sb->append(head.data(), head.size());
    Pipe p(4096);
    EXPECT_FALSE(sb->on_write(p.in()));
    EXPECT_EQ(sb->size(), 6000u - 4096u);
    // Appending while 1904 bytes are still unsent must neither lose nor repeat any of them: the
    // size becomes 1954.
    sb->append(tail.data(), tail.size());
    EXPECT_EQ(sb->size(), 6000u - 4096u + 50u);
    std::string out = p.take();
    while (!sb->on_write(p.in()))
        out += p.take();
    out += p.take();
    EXPECT_EQ(out, head + tail);
}

// The 120000 bytes pass through a 4096-byte pipe in many partial writes, so positions within the
// list of blocks must stay right across calls.
TEST(StreamBuffer, ManySmallStaticBlocksCompactTheirRanges) {
    auto sb = std::make_unique<StreamBuffer>();
    static std::string const block(40, 'q');
    for (int i = 0; i < 3000; ++i)
        sb->append_static(block.data(), block.size());
    Pipe p(4096);
    std::string out;
    while (!sb->on_write(p.in()))
        out += p.take();
    out += p.take();
    EXPECT_EQ(out.size(), 3000u * 40u);
    EXPECT_EQ(out.find_first_not_of('q'), std::string::npos);
}

TEST(StreamBuffer, ChunksOwnedByTheBufferLiveUntilItIsDestroyed) {
    // A chunk that carries its own text and counts its destruction. Once appended it belongs to
    // the stream buffer, which keeps it after its bytes are written and deletes it only in its own
    // destructor.
    struct Owned : WriteChunk {
        explicit Owned(int& d) : deleted(d) {}
        ~Owned() override { ++deleted; }
        char text[6] = "owned";
        int& deleted;
    };
    int deleted = 0;
    auto sb = std::make_unique<StreamBuffer>();
    auto* ch = new Owned(deleted);
    sb->append("<", 1);
    sb->append(ch, ch->text, 5);
    sb->append(">", 1);
    Pipe p;
    EXPECT_TRUE(sb->on_write(p.in()));
    EXPECT_EQ(p.take(), "<owned>");
    EXPECT_EQ(deleted, 0);
    sb.reset();
    EXPECT_EQ(deleted, 1);
}

class FileItems : public ::testing::Test {
protected:
    void SetUp() override {
        content.resize(200000);
        // As 7 and 256 have no common factor, any 256 bytes in a row all differ, so a range read
        // from a slightly wrong offset does not match.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    // Must be declared before path, whose initialiser uses it.
    TempDir dir;
    std::string path = dir.file("data");
    std::string content;
};

// 199000 bytes need at least four fillings of a 65536-byte pipe, and each call must go on where
// the last one stopped.
TEST_F(FileItems, SendFileLargerThanThePipeContinuesFromTheKernelOffset) {
    NamedSendFile item(path, 1000);
    EXPECT_EQ(item.size(), content.size() - 1000);
    Pipe p(65536);
    std::string out;
    while (!item.on_write(p.in()))
        out += p.take();
    out += p.take();
    EXPECT_EQ(out, content.substr(1000));
}

TEST_F(FileItems, RangesAndOffsetsBeyondTheFile) {
    Pipe p;
    NamedSendFile range(path.c_str(), 10, 20);
    EXPECT_TRUE(range.on_write(p.in()));
    EXPECT_EQ(p.take(), content.substr(10, 20));

    NamedSendFile past(path, static_cast<off_t>(content.size()) + 5);
    EXPECT_EQ(past.size(), 0u);
    EXPECT_TRUE(past.on_write(p.in()));

    // The length asked for is not cut to the file here: 50 bytes are wanted and 10 exist. The
    // first call sends those 10 and is unfinished; the second finds no more data and throws, so a
    // caller's loop cannot run forever.
    NamedSendFile short_file(path, static_cast<off_t>(content.size()) - 10, 50);
    EXPECT_FALSE(short_file.on_write(p.in()));
    EXPECT_THROW(short_file.on_write(p.in()), std::runtime_error);
    EXPECT_EQ(p.take(), content.substr(content.size() - 10));
}

TEST_F(FileItems, MissingFileNamesTheFile) {
    try {
        NamedSendFile item(dir.file("missing"), 0);
        FAIL();
    } catch (OSError const& e) {
        EXPECT_EQ(std::string(e.what()), "errno=2(No such file or directory):opening " + dir.file("missing"));
    }
    EXPECT_THROW(SharedFd(dir.file("missing")), OSError);
}

TEST_F(FileItems, SharedFdStaysOpenWhileItemsHoldIt) {
    boost::intrusive_ptr<SharedFd const> fd(new SharedFd(path));
    EXPECT_EQ(fd->size(), content.size());
    // The bare number is kept to ask the kernel later whether the descriptor is still open. The
    // pipe is opened while it is in use and so cannot be given the same number.
    int raw = fd->fd();
    auto item = std::make_unique<SharedSendFile>(fd, 5, 10);
    fd.reset();
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    Pipe p;
    EXPECT_TRUE(item->on_write(p.in()));
    EXPECT_EQ(p.take(), content.substr(5, 10));
    // Drops the last reference, which closes the file.
    item.reset();
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(FileItems, SendFileBaseKeepsToTheFile) {
    auto info = boost::make_shared<FdInfo>(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(info->totalsize(), static_cast<off_t>(content.size()));
    Pipe p;
    SendFileBase inside(info, 100, 50);
    EXPECT_EQ(inside.size(), 50u);
    EXPECT_TRUE(inside.on_write(p.in()));
    EXPECT_EQ(p.take(), content.substr(100, 50));
    // Unlike the named item above, this one cuts its length to the file: 1000 bytes asked for with
    // 4 left gives 4, and an offset past the end gives 0.
    SendFileBase tail(info, static_cast<off_t>(content.size()) - 4, 1000);
    EXPECT_EQ(tail.size(), 4u);
    SendFileBase past(info, static_cast<off_t>(content.size()) + 4, 1000);
    EXPECT_EQ(past.size(), 0u);
    try {
        SendFileBase(info, 0, 10).on_write(-1);
        FAIL();
    } catch (OSError const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "errno=9(Bad file descriptor):sendfile writing to fd=-1 from " + std::to_string(info->fd()));
    }
}

}  // namespace
