// Appending to a fragments map: lines in order, a map left aside taken back, a folder gone under an append.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "callstep.hpp"
#include "filter_harness.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/fragmentsmap.hpp"

using namespace tessaline_test;

namespace {

namespace tl = zq::korvalis::tessaline;

void append(fs::path const& dir, std::string const& aside, std::string const& line) {
    tl::util::append_fragments_map(dir, aside, line, ::geteuid(), ::getegid());
}

CallStep const* rename_step = nullptr;

}  // namespace

// Takes the place of the C library's rename in this test program and calls it in turn.
extern "C" int rename(char const* from, char const* to) noexcept {
    using Real = int (*)(char const*, char const*);
    static Real const real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
    return call_around(rename_step, from, [&] { return real(from, to); });
}

TEST(FragmentsMap, LinesAreAppendedInOrderAndNothingStaysAside) {
    ScratchDir dir;
    append(dir.path, "1000.map", "1000 a\n");
    append(dir.path, "2000.map", "2000 b\n");
    EXPECT_EQ(read_file(dir.path / "fragments.map"), "1000 a\n2000 b\n");
    EXPECT_FALSE(fs::exists(dir.path / "1000.map"));
    EXPECT_FALSE(fs::exists(dir.path / "2000.map"));
}

// A process killed between the renames leaves no map and its lines under an aside name.
TEST(FragmentsMap, TheNewestMapLeftAsideIsTakenBack) {
    ScratchDir dir;
    write_text(dir.path / "900.map", "900 old\n");
    write_text(dir.path / "1000.map", "900 old\n1000 a\n");
    write_text(dir.path / "1000.txt", "not a map\n");
    write_text(dir.path / "x1000.map", "not a map either\n");
    auto const hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (char const* older : {"900.map", "1000.txt", "x1000.map"})
        fs::last_write_time(dir.path / older, hour_ago);
    LogCapture log;
    append(dir.path, "2000.map", "2000 b\n");
    EXPECT_EQ(read_file(dir.path / "fragments.map"), "900 old\n1000 a\n2000 b\n");
    EXPECT_FALSE(fs::exists(dir.path / "1000.map"));
    for (char const* kept : {"900.map", "1000.txt", "x1000.map"})
        EXPECT_TRUE(fs::exists(dir.path / kept)) << kept;
    EXPECT_TRUE(log.contains("[WARNING]"));
    EXPECT_TRUE(log.contains((dir.path / "fragments.map").string() + " was left as " +
                             (dir.path / "1000.map").string() + ": taken back"));
    // With the map back, a later append leaves the older aside file alone.
    append(dir.path, "3000.map", "3000 c\n");
    EXPECT_EQ(read_file(dir.path / "fragments.map"), "900 old\n1000 a\n2000 b\n3000 c\n");
    EXPECT_TRUE(fs::exists(dir.path / "900.map"));
}

TEST(FragmentsMap, AFirstAppendStartsTheMap) {
    ScratchDir dir;
    LogCapture log;
    append(dir.path, "1000.map", "1000 a\n");
    EXPECT_EQ(read_file(dir.path / "fragments.map"), "1000 a\n");
    EXPECT_EQ(log.text().find("taken back"), std::string::npos) << log.text();
}

// A docroot removed under the job takes the map's folder with it; its owner makes the
// folder again for the next line.
TEST(FragmentsMap, AFolderGoneWhileALineIsAddedTakesTheMapAndTheLineWithIt) {
    struct Case {
        char const* name;
        bool after;  // the map's setting aside
        bool moved;  // else deleted
    } const cases[] = {
        {"deleted before the map is set aside", false, false},
        {"deleted while the line is added", true, false},
        {"moved away while the line is added", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        fs::path const dir = scratch.path / "hd";
        fs::create_directory(dir);
        append(dir, "1000.map", "1000 a\n");
        CallStep const step{(dir / "fragments.map").string(), c.after, [&] {
                                if (c.moved)
                                    fs::rename(dir, scratch.path / "moved");
                                else
                                    fs::remove_all(dir);
                            }};
        LogCapture log;
        {
            ArmedStep const armed(rename_step, step);
            EXPECT_NO_THROW(append(dir, "2000.map", "2000 b\n"));
        }
        EXPECT_TRUE(log.contains("[fragmentsmap] [WARNING] " + dir.string() +
                                 " went away while a line was added to its fragments.map"))
            << log.text();
        EXPECT_FALSE(fs::exists(dir));
        fs::create_directory(dir);
        append(dir, "3000.map", "3000 c\n");
        EXPECT_EQ(read_file(dir / "fragments.map"), "3000 c\n");
    }
}
