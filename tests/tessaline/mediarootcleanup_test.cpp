// The start-up clean-up of a media root: what goes, what stays, and links left alone.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "filter_harness.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/mediarootcleanup.hpp"

using namespace tessaline_test;

namespace {

namespace tl = zq::korvalis::tessaline;

utility::logger::category log_cleanup("cleanup");

void set_mtime(fs::path const& p, time_t t) {
    timespec const times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void clean(fs::path const& root, time_t limit) {
    tl::MediaRootCleanup(limit, log_cleanup).run(root);
}

}  // namespace

TEST(MediaRootCleanup, LinkedDirectoriesAreNotEntered) {
    ScratchDir dir;
    write_text(dir.path / "outside/1000000.ts", "o");
    set_mtime(dir.path / "outside/1000000.ts", 1);
    fs::create_directories(dir.path / "root");
    fs::create_directory_symlink(dir.path / "outside", dir.path / "root/link");
    fs::create_directory_symlink(dir.path / "root", dir.path / "root/loop");
    clean(dir.path / "root", std::time(nullptr));
    EXPECT_TRUE(fs::exists(dir.path / "outside/1000000.ts"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "root/link"));
}

// A directory is judged by its age as a file is: one as new as the job's own files may
// be where a writer is about to put its next segment.
TEST(MediaRootCleanup, DirectoriesGoOnlyWhenOldAndEmptied) {
    time_t const limit = std::time(nullptr) - 100;
    struct Case {
        char const* name;
        char const* inner;  // what the directory holds, if anything
        bool inner_is_directory;
        bool inner_old;
        bool old;
        bool stays;
    } const cases[] = {
        {"a new empty directory", nullptr, false, false, false, true},
        {"an old empty directory", nullptr, false, false, true, false},
        {"an old directory of old segments", "1000000.ts", false, true, true, false},
        {"a new directory of old segments", "1000000.ts", false, true, false, true},
        {"an old directory with a new segment", "1000000.ts", false, false, true, true},
        {"an old directory with an old file kept for good", "fragments.map", false, true, true, true},
        {"an old directory with a new empty directory", "17", true, false, true, true},
        {"an old directory with an old empty directory", "17", true, true, true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root;
        fs::path const dir = root.path / "hd";
        fs::create_directory(dir);
        if (c.inner) {
            fs::path const inner = dir / c.inner;
            if (c.inner_is_directory)
                fs::create_directory(inner);
            else
                write_text(inner, "x");
            set_mtime(inner, c.inner_old ? limit - 50 : limit + 50);
        }
        // Last: what it holds has been made and aged.
        set_mtime(dir, c.old ? limit - 50 : limit + 50);
        clean(root.path, limit);
        EXPECT_EQ(fs::exists(dir), c.stays);
        if (c.inner && c.inner_is_directory) {
            EXPECT_EQ(fs::exists(dir / c.inner), c.stays);
        }
        EXPECT_TRUE(fs::exists(root.path)) << "the root itself stays";
    }
}

// What the job keeps for good beside its segments (the fragments maps, the "current.ts"
// link, whatever else lies there) survives a restart, however long the job was down.
TEST(MediaRootCleanup, OnlyStaleSegmentsAndPlaylistsGo) {
    ScratchDir root;
    ScratchDir elsewhere;
    time_t const limit = std::time(nullptr) - 100;
    struct Case {
        char const* name;
        bool old;
        bool goes;
    } const cases[] = {
        {"hd/1714/55/40/1714554000000.ts", true, true},
        {"hd/1714/55/40/1714554006000.ts", false, false},
        {"hd/1000000.aac", true, true},
        {"hd/1000000.vtt", true, true},
        {"hd/manifest.m3u8", true, true},
        {"hd/tmp.m3u8", true, true},
        {"hd/fragments.map", true, false},
        {"hd/1000000.map", true, false},
        {"hd/notes.txt", true, false},
    };
    for (auto const& c : cases) {
        write_text(root.path / c.name, "x");
        set_mtime(root.path / c.name, c.old ? limit - 50 : limit + 50);
    }
    // Links are judged by their own time and never followed.
    write_text(elsewhere.path / "1714554000000.ts", "x");
    set_mtime(elsewhere.path / "1714554000000.ts", limit - 50);
    fs::create_symlink(elsewhere.path / "1714554000000.ts", root.path / "hd/current.ts");
    fs::create_symlink(elsewhere.path / "1714554000000.ts", root.path / "hd/1714554012000.ts");
    fs::create_symlink(elsewhere.path / "1714554000000.ts", root.path / "hd/1714554018000.ts");
    set_mtime(root.path / "hd/current.ts", limit - 50);
    set_mtime(root.path / "hd/1714554018000.ts", limit - 50);

    clean(root.path, limit);

    for (auto const& c : cases)
        EXPECT_EQ(fs::exists(root.path / c.name), !c.goes) << c.name;
    EXPECT_TRUE(fs::is_symlink(root.path / "hd/current.ts"));
    EXPECT_TRUE(fs::is_symlink(root.path / "hd/1714554012000.ts")) << "a new link stays";
    EXPECT_FALSE(fs::is_symlink(root.path / "hd/1714554018000.ts")) << "an old link goes";
    EXPECT_TRUE(fs::exists(elsewhere.path / "1714554000000.ts"));
}

TEST(MediaRootCleanup, AMissingRootIsPassedOver) {
    ScratchDir dir;
    LogCapture log;
    clean(dir.path / "none", std::time(nullptr));
    EXPECT_EQ(log.text().find("[WARNING]"), std::string::npos) << log.text();
}
