// Whole jobs with modules in the wrong place of the graph: each says so once, naming what
// it takes and what it got, while the same module in its place stays silent.
#include <signal.h>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"

using namespace job_test;

namespace {

constexpr char const* nothing_came = ": nothing it works on came in the 10 s after its first message: it takes ";

}  // namespace

// Behind the stored segments, one HlsServer after an M3U8Maker (which passes playlists, not
// segments), one in its place, and an MpegTsServer after the FileHlsSaver (which passes
// announcements, not the HLS bundles it serves from).
TEST(PlacementJob, AServerBehindTheWrongModuleSaysSoAndOneInItsPlaceDoesNot) {
    TempDir dir;
    auto const root = dir / "hls";
    LadderVideo const small{.width = 160, .height = 90};
    Tessaline job(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                           hls_segments("hd", 1) +
                           R"(
        files {
            class FileHlsSaver
            docroot )" + root.string() +
                           R"(
        }
        "@wrong|right|ts" ""
    }
    wrong {
        playlists { class M3U8Maker }
        late { class HlsServer
            ip 127.0.0.1:0 }
    }
    right {
        placed { class HlsServer
            ip 127.0.0.1:0 }
    }
    ts {
        tsserver { class MpegTsServer
            addr 127.0.0.1:0 }
    }
)" + ladder_blocks(small) + "}\n");
    std::string const late = std::string("late") + nothing_came +
                             "announcements of stored segments (SegmentWritten), which a FileHlsSaver before it "
                             "makes; it got M3U8Written";
    std::string const ts = std::string("tsserver") + nothing_came +
                           "HLS bundles, which an HlsWriter before it makes; it got SegmentWritten";
    ASSERT_TRUE(job.logged(late, 60s)) << job.err();
    ASSERT_TRUE(job.logged(ts, 60s)) << job.err();
    // Well past the placed server's own 10 s.
    ASSERT_TRUE(job.until([&] { return job.lifetime() >= 13s; }, 60s)) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    std::string const err = job.err();
    EXPECT_EQ(count(err, nothing_came), 2u) << err;
    EXPECT_EQ(err.find(std::string("placed") + nothing_came), std::string::npos) << err;
}

// A schedule client on the main line swallows the channel: it says so once, and that it got
// pictures and sound but no TimeSync.
TEST(PlacementJob, AScheduleClientOnTheMainLineSaysItIsASink) {
    TempDir dir;
    Tessaline job(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                           R"(
        sched { class ScteScheduled
            uri http://127.0.0.1:1/schedule
            channel demo }
        L { class Logger }
    }
}
)");
    ASSERT_TRUE(job.logged("sched: the pictures and sound given to it go no further: it is a sink", 60s)) << job.err();
    ASSERT_TRUE(job.logged(std::string("sched") + nothing_came +
                               "TimeSync messages with a time base, which an AudioResampler before it passes on",
                           60s))
        << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    std::string const err = job.err();
    EXPECT_EQ(count(err, "it is a sink"), 1u) << err;
    auto const told = lines_with(err, std::string("sched") + nothing_came);
    ASSERT_EQ(told.size(), 1u) << err;
    EXPECT_NE(told[0].find("it got pictures, sound"), std::string::npos) << told[0];
}

// Servers in their place whose first segment ends 12 s after the start are given nothing
// before it: nothing to tell, neither at 10 s nor later.
TEST(PlacementJob, ServersInTheirPlaceWhoseFirstSegmentComesLateSayNothing) {
    TempDir dir;
    auto const root = dir / "hls";
    LadderVideo const small{.width = 160, .height = 90};
    MonitoredJob m(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                            hls_segments("hd", 12) +
                            R"(
        "@files|ts" ""
    }
    files {
        saver { class FileHlsSaver
            docroot )" + root.string() +
                            R"( }
        server { class HlsServer
            ip 127.0.0.1:0 }
    }
    ts {
        tsserver { class MpegTsServer
            addr 127.0.0.1:0 }
    }
)" + ladder_blocks(small) + "}\n");
    // The first segment, served: both servers have had what they work on.
    ASSERT_TRUE(m.job().until([&] { return m.fetch("module/server/channel/demo/hd.m3u8").status == 200; }, 60s))
        << m.job().err();
    ASSERT_TRUE(m.job().until([&] { return m.job().lifetime() >= 14s; }, 60s)) << m.job().err();
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
    EXPECT_EQ(count(m.job().err(), "[placement]"), 0u) << m.job().err();
}

// A schedule client in its place, a side branch led from the decoded sound through an
// AudioResampler and joined with the programme again, is told nothing: its marks are
// taken, the pictures and sound it is given are the branch's own, and the source's SCTE-104
// requests (its first a minute after the start) are no SCTE-35 errors.
TEST(PlacementJob, AScheduleClientInItsSideBranchIsSilentAndTakesMarks) {
    TempDir dir;
    MonitoredJob m(dir,
                   R"(
stream {
    main {
)" + fakesdi_source(32, 16) +
                       R"(
        "@programme|marks" ""
        L { class Logger }
    }
    programme ""
    marks {
        timing { class AudioResampler
            options { samplerate 48000 } }
        sched { class ScteScheduled
            channel demo
            milliseconds }
    }
}
)",
                   {"--log", "fakesdi=NOTICE", "--log", "scte_scheduled=NOTICE"});
    std::string const mark = R"({"channel": "demo", "Name": 5, "pts_time": )" + std::to_string(wall_clock() + 5000) +
                             R"(, "params": {"splice_insert": {"out_of_network_indicator": true}}})";
    ASSERT_TRUE(m.job().until([&] {
        return m.fetch("module/sched/insert", {"-X", "POST", "--data-binary", mark}).status == 200;
    })) << m.job().err();
    std::string const dropped = R"(the packets of data stream "data" (scte_104) are no SCTE-35: dropped)";
    ASSERT_TRUE(m.job().logged("Send scte-104 packet", 90s)) << m.job().err();
    ASSERT_TRUE(m.job().logged(dropped, 10s)) << m.job().err();
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
    std::string const err = m.job().err();
    EXPECT_EQ(count(err, "[placement]"), 0u) << err;
    EXPECT_EQ(count(err, "it is a sink"), 0u) << err;
    EXPECT_EQ(count(err, "SCTE-35 error"), 0u) << err;
    EXPECT_EQ(count(err, dropped), 1u) << err;
}
