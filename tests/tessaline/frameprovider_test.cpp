/*
 * Opens small media files, which each test makes with ffmpeg in a scratch folder, through
 * tl::FramesProvider and checks the bytes it hands out. A test announces an output format under a
 * name, then pulls pictures or sample blocks by that name, and queue lengths show what was
 * converted but not yet pulled. Looping plugs have to go on past the end of the file, while the
 * others have to turn to empty answers and report eof.
 */
#include "tessaline/frameprovider.hpp"

#include <limits>
#include <vector>

#include "inputs_helpers.hpp"
#include "plug_helpers.hpp"

using namespace tessaline_test;

namespace {

// The folder is a member of the fixture, so it outlives the plugs, which are locals of the test
// bodies.
class FramesProviderTest : public ::testing::Test {
protected:
    // Five pictures of 64x48 lossless video, so a looped picture decodes to the same bytes.
    std::string video_only() {
        std::string const path = dir.file("video.nut");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(
            MediaDir::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 5 -c:v ffv1 -pix_fmt yuv420p " + path));
        return path;
    }

    // Video as above and stereo MP2 audio, whose frames decode to 1152 samples each.
    std::string with_audio() {
        // At 0.4 s the file holds about 10 pictures and 19200 samples per channel.
        std::string const path = dir.file("av.nut");
        EXPECT_TRUE(
            MediaDir::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
                             "-c:v ffv1 -pix_fmt yuv420p -c:a mp2 -ac 2 " +
                             path));
        return path;
    }

    static tl::FramesProvider open(std::string const& uri, bool default_plug) {
        return tl::FramesProvider(uri, "", "", "0", false, default_plug);
    }

    // The result has n entries whatever the plug answers, so callers look at an entry's length to
    // know that a picture came.
    static std::vector<std::string> pictures(tl::Plug& plug, int n, std::string const& name = "v") {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(Owned(plug.get_video_frame(name)).bytes());
        return out;
    }

    MediaDir dir;
};

// Twelve pulls from five pictures pass the end twice: pulls 5 and 10 must give picture 0 again.
TEST_F(FramesProviderTest, ADefaultPlugStartsOverAtTheEndOfTheFile) {
    auto plug = open(video_only(), true);
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 32, 24).get());
    auto const got = pictures(plug, 12);
    for (size_t i = 0; i < got.size(); ++i) {
        // YUV420P takes a full luma plane and two quarter-size chroma planes: 768 + 192 + 192 =
        // 1152 bytes.
        ASSERT_EQ(got[i].size(), 32u * 24 * 3 / 2) << i;
        EXPECT_EQ(got[i], got[i % 5]) << i;
    }
    // Without this, a plug that repeats a single picture would pass the loop above.
    EXPECT_NE(got[0], got[1]);
    EXPECT_FALSE(plug.eof());
}

TEST_F(FramesProviderTest, APlugThatDoesNotLoopEndsWithNothing) {
    auto plug = open(video_only(), false);
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 64, 48).get());
    plug.set_video_format(video_format("w", AV_PIX_FMT_RGB24, 16, 16).get());
    EXPECT_EQ(pictures(plug, 3).size(), 3u);
    EXPECT_EQ(plug.video_frame_queue("v"), 0u);
    // Every picture was converted for both streams.
    EXPECT_EQ(plug.video_frame_queue("w"), 3u);
    EXPECT_EQ(pictures(plug, 2).back().size(), 64u * 48 * 3 / 2);
    // The five pictures are used up, so this sixth pull is the one that meets the end.
    Owned const none(plug.get_video_frame("v"));
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.size, 0u);
    EXPECT_TRUE(plug.eof());
    // What still waits for the other stream is handed out.
    EXPECT_EQ(plug.video_frame_queue("w"), 5u);
    EXPECT_EQ(pictures(plug, 5, "w").back().size(), 16u * 16 * 3);
    EXPECT_EQ(Owned(plug.get_video_frame("w")).size, 0u);
}

TEST_F(FramesProviderTest, ResetStartsTheFileAgain) {
    auto plug = open(video_only(), false);
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 64, 48).get());
    auto const first = pictures(plug, 5);
    // Pulls once past the last picture, so that the reset starts from the ended state.
    EXPECT_EQ(Owned(plug.get_video_frame("v")).size, 0u);
    plug.reset_input();
    EXPECT_FALSE(plug.eof());
    EXPECT_EQ(pictures(plug, 5), first);
}

TEST_F(FramesProviderTest, ResetBeforeAnyReadingOnlySaysSo) {
    LogLevel level("frameprovider", utility::logger::NOTICE);
    LogCapture log;
    auto plug = open(video_only(), true);
    plug.reset_input();
    EXPECT_TRUE(log.contains("Resetting blackout input data"));
    EXPECT_EQ(log.text().find("Can't seek"), std::string::npos);
}

// One MP2 frame covers the first request and leaves 128 samples queued. The 61 requests take 62464
// samples, over three times the file's length, so blocks must also be filled across the loop
// point.
TEST_F(FramesProviderTest, AudioIsResampledAndWhatIsLeftWaits) {
    auto plug = open(with_audio(), true);
    plug.set_audio_format(audio_format("a", "stereo", AV_SAMPLE_FMT_S16).get());
    Owned const block(plug.get_audio_samples("a", 1024));
    // 1024 samples of two channels at two bytes each.
    EXPECT_EQ(block.size, 4096u);
    EXPECT_EQ(plug.audio_frame_queue("a"), 1152u - 1024u);
    // A looping plug never answers nothing.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(Owned(plug.get_audio_samples("a", 1024)).size, 4096u) << i;
}

TEST_F(FramesProviderTest, AudioOfAPlugThatDoesNotLoopEndsWithNothingAndKeepsTheRest) {
    auto plug = open(with_audio(), false);
    plug.set_audio_format(audio_format("a", "mono", AV_SAMPLE_FMT_FLTP, 24000).get());
    int served = 0;
    // A full block is 1000 mono float samples, 4000 bytes. About 9600 samples exist at 24 kHz, so
    // nine blocks fit, and the first answer of another size ends the loop.
    while (Owned(plug.get_audio_samples("a", 1000)).size == 4000u)
        ++served;
    EXPECT_TRUE(plug.eof());
    // 0.4 s at 24 kHz, give or take the codec's padding.
    EXPECT_GE(served, 9);
    EXPECT_LE(served, 11);
    // A remainder too short for a block stays queued instead of being handed out cut.
    EXPECT_LT(plug.audio_frame_queue("a"), 1000u);
}

TEST_F(FramesProviderTest, AFileWithoutAudioAnswersSilence) {
    auto plug = open(video_only(), false);
    plug.set_audio_format(audio_format("a", "stereo", AV_SAMPLE_FMT_S16).get());
    // The largest size_t stands for silence without end, so the queue looks long enough for any
    // request.
    EXPECT_EQ(plug.audio_frame_queue("a"), std::numeric_limits<size_t>::max());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Owned(plug.get_audio_samples("a", 512)).bytes(), std::string(2048, '\0'));
}

TEST_F(FramesProviderTest, TheScalerFollowsEachPicturesOwnSize) {
    // Two pictures of different sizes and colours, looped by the image demuxer.
    ASSERT_TRUE(MediaDir::ffmpeg("-f lavfi -i color=blue:size=64x48 -frames:v 1 " + dir.file("img1.png")));
    ASSERT_TRUE(MediaDir::ffmpeg("-f lavfi -i color=red:size=32x24 -frames:v 1 " + dir.file("img2.png")));
    auto plug = open(dir.file("img%d.png"), true);
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 64, 48).get());
    auto const got = pictures(plug, 4);
    for (size_t i = 0; i < got.size(); ++i) {
        // The luma plane comes first in YUV420P. A flat colour must stay flat over all 3072 bytes,
        // also when the 32x24 picture is enlarged.
        std::string const luma = got[i].substr(0, 64 * 48);
        EXPECT_EQ(luma, std::string(luma.size(), luma[0])) << i;
    }
    // Blue and red differ in luma, so the first byte tells which picture was served.
    EXPECT_NE(got[0][0], got[1][0]);
    EXPECT_EQ(got[0], got[2]);
    EXPECT_EQ(got[1], got[3]);
}

TEST_F(FramesProviderTest, TheFirstFormatAnnouncedForANameStays) {
    auto plug = open(video_only(), true);
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 32, 24).get());
    plug.set_video_format(video_format("v", AV_PIX_FMT_RGB24, 64, 48).get());
    // 1152 bytes is the first format's size; RGB24 at 64x48 would give 9216.
    EXPECT_EQ(Owned(plug.get_video_frame("v")).size, 32u * 24 * 3 / 2);
    EXPECT_EQ(Owned(plug.get_video_frame("never announced")).size, 0u);
}

TEST_F(FramesProviderTest, EncoderNamesOpenTheirDecoder) {
    LogLevel level("frameprovider", utility::logger::INFO);
    LogCapture log;
    std::string const path = dir.file("h264.ts");
    ASSERT_TRUE(MediaDir::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -c:v libx264 " + path));
    // Built directly because open() passes an empty codec name. The encoder's name must lead to
    // the h264 decoder.
    tl::FramesProvider plug(path, "libx264", "", "0", false, true);
    EXPECT_TRUE(log.contains("Codec name: h264"));
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 64, 48).get());
    EXPECT_EQ(Owned(plug.get_video_frame("v")).size, 64u * 48 * 3 / 2);
}

TEST_F(FramesProviderTest, InputsThatCannotServeAreRefused) {
    std::string const video = video_only();
    std::string const audio = dir.file("audio.nut");
    ASSERT_TRUE(MediaDir::ffmpeg("-f lavfi -i sine -t 0.2 -c:a mp2 " + audio));
    // Reaches the same video through ffmpeg's subfile protocol, where an end of 0 means up to the
    // end of the file.
    std::string const subfile = "subfile,,start,0,end,0,,:" + video;
    struct Case {
        std::string uri;
        std::string codec;
        bool files_only;
        std::string error;
    } const cases[] = {
        {dir.file("missing.nut"), "", false, "avformat_open_input error: No such file or directory"},
        {audio, "", false, "no video in " + audio},
        {video, "nosuch", false, "Cannot find decoder for nosuch"},
        {subfile, "", true, "avformat_open_input error: Invalid argument"},
    };
    // The whole message is compared. An exception of another type is not caught here and fails the
    // test.
    for (auto const& c : cases) {
        try {
            tl::FramesProvider(c.uri, c.codec, "", "0", false, true, c.files_only);
            ADD_FAILURE() << c.uri << " opened";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(e.what(), c.error) << c.uri;
        }
    }
    // Only the file protocol was refused: the same input opens through another one.
    EXPECT_NO_THROW(tl::FramesProvider(subfile, "", "", "0", false, true));
}

}  // namespace
