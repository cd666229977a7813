/*
 * Checks the banner that print_version and print_version_and_run write to standard error. With a
 * lone program name print_version ends the process with status 1, which takes a death test; the
 * calls that return are read through captured output.
 */
#include <gmock/gmock.h>

#include "filter_harness.hpp"
#include "tessaline/version.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

char program_path[] = "/usr/local/bin/tool";
char bare_name[] = "capview";
char extra[] = "--in";

}  // namespace

TEST(Version, BannerLineWithProgramReleaseCommitAndLibraries) {
    char* argv[] = {program_path, extra, nullptr};
    ::testing::internal::CaptureStderr();
    fa::print_version_and_run(1, argv);
    fa::print_version(2, argv);
    fa::print_version_and_run(std::span<char*>(argv, 2));
    auto text = ::testing::internal::GetCapturedStderr();
    // The pattern must match the whole text, so the three calls together print one banner; the
    // directory of /usr/local/bin/tool is cut off.
    EXPECT_THAT(text, ::testing::MatchesRegex("tool R25\\.9/[0-9a-f]{40} libutility .+ ffmpeg [0-9].* libavutil .*\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(Version, PrintsTheWholeNameWithoutASlash) {
    char* argv[] = {bare_name, nullptr};
    ::testing::internal::CaptureStderr();
    fa::print_version_and_run(std::span<char*>(argv, 1));
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("capview R25.9/"));
}

TEST(VersionDeathTest, PrintVersionEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char* argv[] = {program_path, nullptr};
    EXPECT_EXIT(fa::print_version(1, argv), ::testing::ExitedWithCode(1), "^tool R25\\.9/");
}
