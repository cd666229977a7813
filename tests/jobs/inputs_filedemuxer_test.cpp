/*
 * Runs a file source as a whole job, first letting it play a set number of passes into a muxer and
 * end by itself, then keeping it running while HTTP commands read and change its timestamp
 * offsets. The looping tests check both the messages in the log and what is read back from the
 * muxed file. The offset tests wait for a first packet, so the source is already playing when the
 * first command arrives, and stop the job with SIGTERM.
 */
#include <signal.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// One second at 25 pictures a second gives 25 packets. Without B-frames decoding and presentation
// order agree, so both timelines can be checked for the same even step of 90000 / 25 = 3600 ticks.
std::string video_file(TempDir const& dir) {
    std::string const out = (dir / "video.ts").string();
    EXPECT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 -f mpegts " + out));
    return out;
}

TEST(InputsJob, FileDemuxerLoopsWithContinuingTimestampsThenEndsTheJob) {
    TempDir dir;
    auto const out = (dir / "out.ts").string();
    Tessaline job(dir,
                  watched("class FileDemuxer\nuri " + video_file(dir) + "\nstream_loop 2\nrealtime false",
                          "AVMuxer { streams { in.v.0 0x100 } format mpegts uri " + out + " }"),
                  watch_options);
    EXPECT_EQ(job.wait(), 0) << job.err();
    auto const pts = probe_pts(dir, out, "v");
    ASSERT_EQ(pts.size(), 50u);
    // The step at i = 25 joins the last picture of the first pass to the first of the second, so a
    // gap or an overlap at the loop shows here.
    for (size_t i = 1; i < pts.size(); ++i)
        EXPECT_EQ(pts[i] - pts[i - 1], 3600) << i;
    auto const msgs = seen(job.err());
    auto const dts = dts_of(msgs, "in.v.0");
    ASSERT_EQ(dts.size(), 50u);
    for (size_t i = 1; i < dts.size(); ++i)
        EXPECT_EQ(dts[i] - dts[i - 1], 3600) << i;
    EXPECT_EQ(count_starting(msgs, "endofstream("), 1u);
    EXPECT_EQ(count_starting(msgs, "stop("), 1u);
    EXPECT_NE(job.err().find("End of file reached ..."), std::string::npos);
}

// Matroska stores no decoding times, and FFmpeg leaves those of the first pictures of a
// stream with B-frames unset: each pass gives them the ones they must have, so that
// every picture reaches the file, as it was.
TEST(InputsJob, FileDemuxerDatesThePicturesMatroskaGivesWithoutDecodingTimes) {
    TempDir dir;
    std::string const in = (dir / "in.mkv").string();
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 2 -g 25 " + in));
    auto const out = (dir / "out.ts").string();
    Tessaline job(dir,
                  watched("class FileDemuxer\nuri " + in + "\nstream_loop 2\nrealtime false",
                          "AVMuxer { streams { in.v.0 0x100 } format mpegts uri " + out + " }"),
                  watch_options);
    EXPECT_EQ(job.wait(), 0) << job.err();
    auto const dts = dts_of(seen(job.err()), "in.v.0");
    ASSERT_EQ(dts.size(), 50u);
    for (size_t i = 1; i < dts.size(); ++i)
        EXPECT_GT(dts[i], dts[i - 1]) << i;
    auto const source = picture_hashes(dir, in, 25);
    ASSERT_EQ(source.size(), 25u);
    // Both passes must decode to the same 25 pictures, so the expected output is the source's list
    // of hashes twice over, in order.
    auto twice = source;
    twice.insert(twice.end(), source.begin(), source.end());
    EXPECT_EQ(picture_hashes(dir, out, 50), twice);
}

TEST(InputsJob, FileDemuxerAnswersItsOffsetCommands) {
    TempDir dir;
    // Long enough that no pass ends, moving the offsets on, while the commands run.
    std::string const file = av_file(dir, 30);
    MonitoredJob m(dir, watched("class FileDemuxer\nuri " + file), watch_options);
    EXPECT_TRUE(m.job().logged(" seen:packet("));

    auto offsets = m.fetch("module/in/get_offset");
    EXPECT_EQ(offsets.status, 200);
    EXPECT_EQ(offsets.header("Content-Type"), "text/plain");
    EXPECT_EQ(offsets.body, "in.v.0 0\nin.a.1 0\n");
    auto const set = m.fetch("module/in/set_offset?offset=90000");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "OK\n");
    // The shift adds to the offset just set instead of replacing it: 90000 - 45000 = 45000 on both
    // streams.
    EXPECT_EQ(m.fetch("module/in/shift_offset?offset=-45000").status, 200);
    EXPECT_EQ(m.fetch("module/in/get_offset").body, "in.v.0 45000\nin.a.1 45000\n");
    // A refusal says why.
    for (std::string const bad : {"set_offset", "set_offset?offset=soon", "shift_offset?offset=1e3"}) {
        auto const refused = m.fetch("module/in/" + bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.body, "offset must be a whole number of 90 kHz ticks within 2^48 either way\n") << bad;
    }
    EXPECT_EQ(m.fetch("module/in/get_offset", {"-I"}).status, 404);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
}

// An offset is a whole number of 90 kHz ticks within 2^48 (some 99 years); anything else
// is a bad request that changes nothing, and a shift that would pass the limit stops at
// it (saturates) instead of wrapping.
TEST(InputsJob, FileDemuxerTakesOnlyWholeOffsetsInRangeAndNeverWraps) {
    TempDir dir;
    std::string const file = av_file(dir, 30);
    MonitoredJob m(dir, watched("class FileDemuxer\nuri " + file), watch_options);
    EXPECT_TRUE(m.job().logged(" seen:packet("));
    // Starts from a value other than 0, so that a refused command that reset the offsets would
    // show as well as one that applied its value.
    EXPECT_EQ(m.fetch("module/in/set_offset?offset=-90000").status, 200);
    // 281474976710657 is 2^48 + 1, the first value past the limit; 9223372036854775807 fits a
    // signed 64-bit integer but not the range, and the twenty nines fit neither. %20 is an encoded
    // space, so a leading blank is refused just as trailing letters are.
    for (char const* bad : {"abc", "", "99999999999999999999", "9223372036854775807", "-9223372036854775808",
                            "281474976710657", "12abc", "%2012", "+5", "1e3", "0x10"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(m.fetch(std::string("module/in/set_offset?offset=") + bad).status, 400);
        EXPECT_EQ(m.fetch(std::string("module/in/shift_offset?offset=") + bad).status, 400);
        EXPECT_EQ(m.fetch("module/in/get_offset").body, "in.v.0 -90000\nin.a.1 -90000\n");
    }
    std::string const limit = "281474976710656";
    EXPECT_EQ(m.fetch("module/in/set_offset?offset=" + limit).status, 200);
    // 2^48 + 2^48 would be 2^49, so the offset stays at 2^48. Taking 2^48 away afterwards gives
    // exactly 0, which shows that the excess was not kept.
    EXPECT_EQ(m.fetch("module/in/shift_offset?offset=" + limit).status, 200);
    EXPECT_EQ(m.fetch("module/in/get_offset").body, "in.v.0 " + limit + "\nin.a.1 " + limit + "\n");
    EXPECT_EQ(m.fetch("module/in/shift_offset?offset=-" + limit).status, 200);
    EXPECT_EQ(m.fetch("module/in/get_offset").body, "in.v.0 0\nin.a.1 0\n");
    EXPECT_EQ(m.job().err().find("stoll"), std::string::npos);
    ASSERT_TRUE(m.job().running());
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
}

}  // namespace
