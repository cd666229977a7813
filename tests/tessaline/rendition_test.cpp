// Creating segment files: the directory is made when missing, an existing file is never
// touched, the file gets the asked mode, and a docroot removed under the writing costs
// the segment only.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "mediadump_helpers.hpp"
#include "file_write_step.hpp"
#include "scratchdir.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/rendition.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;
namespace rendition = zq::korvalis::tessaline::rendition;
namespace util = zq::korvalis::tessaline::util;

std::atomic<std::function<bool(int fd)> const*> tessaline_test::before_file_write{nullptr};
std::atomic<std::function<int(int fd)> const*> tessaline_test::failing_file_write{nullptr};

// Takes the place of the C library's write in this test program and calls it in turn.
extern "C" ssize_t write(int fd, void const* data, size_t size) {
    using Real = ssize_t (*)(int, void const*, size_t);
    static Real const real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "write"));
    if (fd > 2)
        if (auto const* step = before_file_write.load(); step && (*step)(fd))
            before_file_write = nullptr;
    if (auto const* fail = fd > 2 ? failing_file_write.load() : nullptr)
        if (int const err = (*fail)(fd); err != 0) {
            if (size > 1)
                real(fd, data, size / 2);
            errno = err;
            return -1;
        }
    return real(fd, data, size);
}

TEST(SegmentFileCreation, MakesTheDirectoryAndKeepsWhatExists) {
    ScratchDir dir;
    write_file(dir.file("taken.ts"), "old");
    write_file(dir.file("plain"), "not a directory");
    struct Case {
        std::string relative;
        int error;  // 0: created
    } const cases[] = {
        {"new.ts", 0},
        {"hd/1714/55/40/1714554000000.ts", 0},
        {"taken.ts", EEXIST},
        {"plain/1714554000000.ts", ENOTDIR},
    };
    mode_t const mask = ::umask(0);
    ::umask(mask);
    for (auto const& c : cases) {
        auto const path = dir.path / c.relative;
        errno = 0;
        int const fd = rendition::create_exclusive(path, 0640, ::getuid(), ::getgid());
        EXPECT_EQ(fd < 0 ? errno : 0, c.error) << c.relative;
        if (fd < 0)
            continue;
        EXPECT_EQ(util::write_all(fd, "new", 3), 0);
        ::close(fd);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << c.relative;
        EXPECT_EQ(read_file(path.string()), "new") << c.relative;
    }
    EXPECT_EQ(read_file(dir.file("taken.ts")), "old");
}

// The docroot removed while a segment is being written (an operator cleaning up under a
// live job): the file goes with it, but writing it is no error that ends the job.
TEST(SegmentFileCreation, ADocrootRemovedWhileTheSegmentIsWrittenIsNoError) {
    ScratchDir dir;
    auto const root = dir.path / "hls";
    auto const path = root / "hd/1714/55/40/1714554000000.ts";
    std::function<bool(int)> const remove_root = [&](int) { return std::filesystem::remove_all(root) > 0; };
    before_file_write = &remove_root;
    EXPECT_NO_THROW(rendition::write_segment_file(path, "segment", 7, ::getuid(), ::getgid(), false));
    EXPECT_EQ(before_file_write.load(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(root));
}

// A segment the disk refuses part of is not left half written: the file goes, and the
// error tells the writer what refused it.
TEST(SegmentFileCreation, AFileTheDiskRefusesIsRemoved) {
    for (int const err : {ENOSPC, EDQUOT, EROFS, EIO, EFBIG}) {
        SCOPED_TRACE(err);
        ScratchDir dir;
        auto const path = dir.path / "hd/1714/55/40/1714554000000.ts";
        FailingWrites const refused(path, err);
        try {
            rendition::write_segment_file(path, "segment bytes", 13, ::getuid(), ::getgid(), false);
            ADD_FAILURE() << "written";
        } catch (utility::OSError const& e) {
            EXPECT_EQ(e.error(), err);
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}
