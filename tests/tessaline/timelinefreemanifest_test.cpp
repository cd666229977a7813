/*
 * Tests how a manifest is turned into a variant without segment timelines, first in memory through
 * rewrite(), then on disk through write(). A table of manifests and expected variants covers the
 * line rules. The start-time tests call one object more than once, since the shifted time and the
 * place of the MPD line carry over from call to call. The file tests share a fixture with a
 * scratch directory and compare its full listing, so a leftover file fails them.
 */
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "tessaline/timelinefreemanifest.hpp"

using namespace tessaline_test;
using tl::TimelineFreeManifest;

namespace {

namespace fs = std::filesystem;

// Takes the object by reference, so what one call remembers is there for the next.
std::string rewrite(TimelineFreeManifest& m, std::string const& text) {
    std::istringstream in(text);
    return m.rewrite(in);
}

// All but the start time is fixed: two results that differ only in their argument show that
// nothing else in the manifest was touched.
std::string mpd_with_start(std::string const& start) {
    return "<?xml version=\"1.0\"?>\n"
           "<MPD type=\"dynamic\" availabilityStartTime=\"" +
           start + "\" minimumUpdatePeriod=\"PT5S\">\n</MPD>\n";
}

// A file that cannot be opened reads as an empty string, so a missing variant fails the
// comparison.
std::string read(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

struct RewriteCase {
    char const* what;
    // In seconds; the variant's duration is this times 90000, so 6 gives 540000 and 2 gives
    // 180000.
    int segment_duration;
    std::string manifest;
    std::string variant;
};

// A template's opening line becomes self-closing, so its closing tag must go too or the XML would
// no longer balance. Lines are judged whole: where a timeline opens, the rest of that line is not
// searched for the closing tag.
RewriteCase const rewrite_cases[] = {
    {"a timeline block and the closing template go, the template gets start number 1 and a duration", 6,
     "<MPD type=\"dynamic\">\n"
     "  <SegmentTemplate timescale=\"90000\" media=\"v/$Number$.m4s\" startNumber=\"123\">\n"
     "    <SegmentTimeline>\n"
     "      <S t=\"0\" d=\"540000\" r=\"3\"/>\n"
     "    </SegmentTimeline>\n"
     "  </SegmentTemplate>\n"
     "</MPD>\n",
     "<MPD type=\"dynamic\">\n"
     "  <SegmentTemplate timescale=\"90000\" media=\"v/$Number$.m4s\" startNumber=\"1\" duration=\"540000\"/>\n"
     "</MPD>\n"},
    {"the duration counts 1/90000 s whatever the template's timescale", 2,
     "<SegmentTemplate timescale=\"1000\" startNumber=\"7\" media=\"$Number$.m4s\">\n",
     "<SegmentTemplate timescale=\"1000\" startNumber=\"1\" media=\"$Number$.m4s\" duration=\"180000\"/>\n"},
    {"a template without a start number is closed with the duration", 6, "<SegmentTemplate media=\"$Number$.m4s\">\n",
     "<SegmentTemplate media=\"$Number$.m4s\" duration=\"540000\"/>\n"},
    {"a timeline opened and closed on one line hides the lines up to the next closing tag", 6,
     "<SegmentTimeline><S t=\"0\"/></SegmentTimeline>\nhidden\n</SegmentTimeline>\nshown\n", "shown\n"},
    {"carriage returns at line ends are line ends", 6,
     "<MPD>\r\n<SegmentTemplate startNumber=\"5\">\r\n</SegmentTemplate>\r\n</MPD>\r\n",
     "<MPD>\n<SegmentTemplate startNumber=\"1\" duration=\"540000\"/>\n</MPD>\n"},
    {"other lines pass unchanged", 6, "<Period id=\"0\">\n<BaseURL>x/</BaseURL>\n",
     "<Period id=\"0\">\n<BaseURL>x/</BaseURL>\n"},
};

}  // namespace

TEST(TimelineFreeManifest, RewritesTemplatesAndDropsTimelines) {
    for (auto const& tc : rewrite_cases) {
        // A delay of 0 keeps the start-time shift out of these cases, and a new object for each
        // keeps them independent.
        TimelineFreeManifest m(tc.segment_duration, 0);
        EXPECT_EQ(rewrite(m, tc.manifest), tc.variant) << tc.what;
    }
}

// Only the last extension of the file name goes: the dots in "d.x" and "live.v2" stay.
TEST(TimelineFreeManifest, VariantPathReplacesTheExtension) {
    EXPECT_EQ(TimelineFreeManifest::variant_path("/d/live.mpd"), "/d/live_no_tl.mpd");
    EXPECT_EQ(TimelineFreeManifest::variant_path("/d.x/live.v2.mpd"), "/d.x/live.v2_no_tl.mpd");
}

TEST(TimelineFreeManifest, PresentationDelayMovesTheStartTimeOnceAndKeepsIt) {
    LogCapture log;
    // The shift is logged below the WARNING level that is set again afterwards, so the category is
    // opened for this test.
    utility::logger::adjust_category("dashsrv", utility::logger::NOTICE);
    TimelineFreeManifest m(6, 10);
    EXPECT_EQ(rewrite(m, mpd_with_start("2020-01-01T00:00:00Z")), mpd_with_start("2020-01-01T00:00:10Z"));
    // The packager's later value does not move it again.
    EXPECT_EQ(rewrite(m, mpd_with_start("2020-06-01T12:00:00Z")), mpd_with_start("2020-01-01T00:00:10Z"));
    EXPECT_TRUE(log.contains("Update availabilityStartTime from \"2020-01-01T00:00:00Z to 2020-01-01T00:00:10Z"));
    utility::logger::adjust_category("dashsrv", utility::logger::WARNING);
    // The second start time never reaches the log: that call used the stored time and reported no
    // new shift.
    EXPECT_EQ(log.text().find("2020-06-01T12:00:00Z"), std::string::npos);
}

// 23:59:55 plus 10 s carries into the next day, month and year. Going through local time would
// show here as an offset of hours on a machine outside UTC.
TEST(TimelineFreeManifest, StartTimeShiftCrossesDaysInUniversalTime) {
    TimelineFreeManifest m(6, 10);
    EXPECT_EQ(rewrite(m, mpd_with_start("2020-12-31T23:59:55Z")), mpd_with_start("2021-01-01T00:00:05Z"));
}

// The tag is on the third line here, but on the second in mpd_with_start(), so no fixed position
// would pass both. The one-line manifest shows that the search is not repeated: its tag keeps
// 00:00:00.
TEST(TimelineFreeManifest, TheMpdLineIsFoundOnceWhereverItIs) {
    TimelineFreeManifest m(6, 30);
    std::string const manifest =
        "<?xml version=\"1.0\"?>\n<!-- made by a packager -->\n"
        "<MPD availabilityStartTime=\"2020-01-01T00:00:00Z\">\n</MPD>\n";
    EXPECT_EQ(rewrite(m, manifest),
              "<?xml version=\"1.0\"?>\n<!-- made by a packager -->\n"
              "<MPD availabilityStartTime=\"2020-01-01T00:00:30Z\">\n</MPD>\n");
    // A shorter manifest than the remembered line is passed on as it is.
    EXPECT_EQ(rewrite(m, "<MPD availabilityStartTime=\"2020-01-01T00:00:00Z\">\n"),
              "<MPD availabilityStartTime=\"2020-01-01T00:00:00Z\">\n");
}

// A fraction of a second, a word and an empty value are not shifted despite the delay of 10.
TEST(TimelineFreeManifest, StartTimesOfAnotherFormLeaveTheLineAlone) {
    for (char const* start : {"2020-01-01T00:00:00.5Z", "yesterday", ""}) {
        TimelineFreeManifest m(6, 10);
        EXPECT_EQ(rewrite(m, mpd_with_start(start)), mpd_with_start(start)) << start;
    }
}

class TimelineFreeManifestFile : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time apart.
    TimelineFreeManifestFile() : _dir(fs::temp_directory_path() / ("tessaline-notl-" + std::to_string(::getpid()))) {
        fs::create_directories(_dir);
    }
    ~TimelineFreeManifestFile() override { fs::remove_all(_dir); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(_dir))
            out.push_back(e.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted to compare with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path _dir;
};

TEST_F(TimelineFreeManifestFile, TheVariantIsWrittenBesideItsManifest) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // write() reads it.
    std::ofstream(_dir / "live.mpd") << "<SegmentTemplate startNumber=\"9\">\n</SegmentTemplate>\n";
    TimelineFreeManifest m(6, 0);
    EXPECT_EQ(m.write((_dir / "live.mpd").string()), TimelineFreeManifest::Result::written);
    EXPECT_EQ(read(_dir / "live_no_tl.mpd"), "<SegmentTemplate startNumber=\"1\" duration=\"540000\"/>\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"live.mpd", "live_no_tl.mpd"}));
}

TEST_F(TimelineFreeManifestFile, NoManifestNoVariant) {
    TimelineFreeManifest m(6, 0);
    EXPECT_EQ(m.write((_dir / "live.mpd").string()), TimelineFreeManifest::Result::no_source);
    // A directory under the manifest's name counts as no source either, and no variant appears for
    // it.
    fs::create_directory(_dir / "dir.mpd");
    EXPECT_EQ(m.write((_dir / "dir.mpd").string()), TimelineFreeManifest::Result::no_source);
    EXPECT_EQ(names(), std::vector<std::string>{"dir.mpd"});
}

TEST_F(TimelineFreeManifestFile, AVariantThatCannotBeWrittenLeavesNoTemporaryFile) {
    std::ofstream(_dir / "live.mpd") << "<MPD>\n";
    // A directory in the variant's place blocks the write even for root, whom file permissions
    // would not stop.
    fs::create_directory(_dir / "live_no_tl.mpd");
    TimelineFreeManifest m(6, 0);
    EXPECT_EQ(m.write((_dir / "live.mpd").string()), TimelineFreeManifest::Result::write_failed);
    EXPECT_EQ(names(), (std::vector<std::string>{"live.mpd", "live_no_tl.mpd"}));
    EXPECT_TRUE(fs::is_directory(_dir / "live_no_tl.mpd"));
}
