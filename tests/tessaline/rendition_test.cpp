// Creating segment files: the directory is made when missing, an existing file is never
// touched, and the file gets the asked mode.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "mediadump_helpers.hpp"
#include "scratchdir.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/rendition.hpp"

using namespace tessaline_test;
namespace rendition = zq::korvalis::tessaline::rendition;
namespace util = zq::korvalis::tessaline::util;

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
