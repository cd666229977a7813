/*
 * Checks that a still picture becomes a timed video stream, reading the frames and their
 * description from a media dump after the job has ended, and that a zero in the frame rate makes
 * the job fail with an error naming the key.
 */
#include <signal.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

TEST(InputsJob, PicDemuxerTurnsAPictureIntoFramesAtItsRate) {
    TempDir dir;
    std::string const picture = (dir / "pic.png").string();
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i color=c=blue:size=64x48 -frames:v 1 " + picture));
    auto const dump = dir / "pic.pb";
    Tessaline job(dir,
                  watched("class PicDemuxer\nuri " + picture + "\nfpsnum 30000\nfpsden 1001\ntime 2", dumped_to(dump)),
                  watch_options);
    ASSERT_TRUE(job.logged(" seen:stop(")) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0);
    auto const msgs = capview(dir, dump);
    auto const dts = dts_of(msgs, "in");
    // 2 s at 30000/1001 frames a second is 59.94 frames, which comes out as 60. One tick of the
    // 1001/30000 timebase is one frame, so frame k has the timestamp k.
    ASSERT_EQ(dts.size(), 60u);
    for (size_t k = 0; k < dts.size(); ++k)
        EXPECT_EQ(dts[k], static_cast<int64_t>(k));
    ASSERT_EQ(count_starting(msgs, "stream("), 1u);
    std::string description;
    for (auto const& msg : msgs)
        if (msg.starts_with("stream("))
            description = msg;
    EXPECT_NE(description.find("timebase=1001/30000"), std::string::npos) << description;
    EXPECT_NE(description.find("fps=30000/1001"), std::string::npos) << description;
    EXPECT_NE(description.find("64x48"), std::string::npos) << description;
}

TEST(InputsJob, PicDemuxerRefusesAZeroRate) {
    TempDir dir;
    Tessaline job(dir, watched("class PicDemuxer\nuri /p.png\nfpsden 0"));
    EXPECT_EQ(job.wait(), 1);
    EXPECT_NE(job.err().find("key \"fpsden\": value \"0\" is out of range"), std::string::npos) << job.err();
}
