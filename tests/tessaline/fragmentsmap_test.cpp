// Appending to a fragments map: lines in order, and a map left aside taken back.
#include <chrono>

#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/fragmentsmap.hpp"

using namespace tessaline_test;

namespace {

namespace tl = zq::korvalis::tessaline;

void append(fs::path const& dir, std::string const& aside, std::string const& line) {
    tl::util::append_fragments_map(dir, aside, line, ::geteuid(), ::getegid());
}

}  // namespace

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
