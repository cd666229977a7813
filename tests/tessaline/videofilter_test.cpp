/*
 * Runs raw pictures through VideoFilter in a harness and checks what comes out: the channel, then
 * the description, then the pictures. Fixture sets the options before the first picture, since the
 * chain follows them from then on and a bad rate is refused at that point. Tests that look at
 * output wait for a kind of message with wait_for_kind before they read the list.
 */
#include "tessaline/videofilter.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::VideoFilter;
using Options = std::vector<std::pair<std::string, std::string>>;

struct Fixture {
    explicit Fixture(Options const& options) {
        h.filter->set_name("vf");
        for (auto const& [key, value] : options)
            h.filter->set_option(key, value);
    }
    FilterHarness<VideoFilter> h;
};

std::string label(Options const& options) {
    std::string text;
    for (auto const& [key, value] : options)
        text += key + "=" + value + " ";
    return text;
}

TEST(VideoFilter, TheChainFollowsTheOptionsOfTheFirstPicture) {
    struct Case {
        Options options;
        uint32_t w, h;
        cmd::rational_type aspect, fps;
        AVPixelFormat fmt;
    };
    // Sizes are worked out from 192x108: width 128 gives height 108 * 128 / 192 = 72, width 129 is
    // brought down to the even 128, and a crop of 32 and 8 leaves 160x100. Cases that scale expect
    // the aspect 0/1, the others keep 1/1.
    Case const cases[] = {
        {{}, 192, 108, {1, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"width", "128"}}, 128, 72, {0, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"width", "129"}, {"height", ""}}, 128, 72, {0, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"height", "54"}}, 96, 54, {0, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"width", "64"}, {"height", "64"}}, 64, 64, {0, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"deinterlace", "bob"}}, 192, 108, {1, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
        {{{"deinterlace", "yadif"}, {"colorspace", "gray"}}, 192, 108, {1, 1}, {50, 1}, AV_PIX_FMT_GRAY8},
        {{{"fps", "25/1"}}, 192, 108, {1, 1}, {25, 1}, AV_PIX_FMT_YUV420P},
        {{{"unsharp", "3:3:1.0"}, {"eq", "contrast=1.1"}, {"threads", "2"}},
         192,
         108,
         {1, 1},
         {50, 1},
         AV_PIX_FMT_YUV420P},
        // The description tells the size the chain delivers: a crop alone makes it smaller.
        {{{"crop_left", "32"}, {"crop_bottom", "8"}}, 160, 100, {1, 1}, {50, 1}, AV_PIX_FMT_YUV420P},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(label(c.options));
        Fixture f(c.options);
        auto const channel = make_channel();
        auto const src = make_raw_video(channel, 192, 108, "cam", {1, 90000}, {50, 1});
        // 1800 ticks of 1/90000 s are one picture at 50 fps.
        for (int i = 0; i < 4; ++i)
            f.h.feed(make_raw_picture(src, i * 1800, i));
        ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet"));
        auto const messages = f.h.emitted.messages();
        EXPECT_EQ(messages.at(0), channel);
        auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
        EXPECT_EQ(messages.at(1), out);
        EXPECT_EQ(out->name(), "vf");
        EXPECT_EQ(out->width(), c.w);
        EXPECT_EQ(out->height(), c.h);
        EXPECT_EQ(out->aspect(), c.aspect);
        EXPECT_EQ(out->fps(), c.fps);
        EXPECT_EQ(out->pix_fmt(), c.fmt);
        EXPECT_EQ(out->tb(), cmd::timebase_type(1, 90000));
        auto const picture = only<cmd::MediaPacket>(messages).at(0);
        EXPECT_EQ(picture->stream(), out);
        // Rows are packed without padding: 192x108 takes 31104 bytes in YUV420P and 20736 in
        // GRAY8.
        EXPECT_EQ(picture->data().second, size_t(av_image_get_buffer_size(c.fmt, int(c.w), int(c.h), 1)));
    }
}

TEST(VideoFilter, ItWarnsThatItIsDeprecated) {
    // The capture must stand before the fixture, whose construction is what logs the warning.
    LogCapture log;
    Fixture f({});
    EXPECT_TRUE(
        log.contains("VideoFilter module is deprecated and no longer supported. Use VideoFilters module instead"));
}

// This FFmpeg has no mcdeint: old configurations still deinterlace, with yadif.
TEST(VideoFilter, AMissingMotionCompensatingDeinterlacerFallsBackToYadif) {
    LogCapture log;
    Fixture f(Options{{"mcdeint", "1"}});
    auto const src = make_raw_video(make_channel(), 32, 16, "cam");
    // yadif looks at the following picture before it gives one out, so one picture would not be
    // enough.
    f.h.feed(make_raw_picture(src, 0));
    f.h.feed(make_raw_picture(src, 1));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet"));
    EXPECT_TRUE(log.contains("vf: this FFmpeg has no mcdeint filter; deinterlacing with yadif instead"));
}

TEST(VideoFilter, TheRateStageRestampsInTheSourceTimeBaseAndTheEndDrainsIt) {
    Fixture f(Options{{"fps", "25/1"}});
    auto const channel = make_channel();
    auto const src = make_raw_video(channel, 32, 16, "cam", {1, 90000}, {50, 1});
    MessagePtr const sound = make_packet(make_audio(channel), 0, 64, true);
    MessagePtr const sound_end(new cmd::EndOfStream(make_audio(channel).get()));
    f.h.feed(sound);
    for (int i = 0; i < 8; ++i)
        f.h.feed(make_raw_picture(src, i * 1800));
    f.h.feed(sound_end);
    f.h.feed(new cmd::EndOfStream(src.get()));
    // Two ends are awaited, the sound's and the video's; the first alone could come before the
    // pictures are drained.
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream", 2));
    auto messages = f.h.emitted.messages();
    // The sound beside the pictures goes by.
    for (auto const& by : {sound, sound_end}) {
        // Messages are compared by pointer, so this proves that the same objects came out once.
        // They are removed so that what remains is the filter's own output.
        ASSERT_EQ(std::count(messages.begin(), messages.end(), by), 1);
        std::erase(messages, by);
    }
    std::vector<cmd::ts_type> dts;
    for (auto const& p : only<cmd::MediaPacket>(messages))
        dts.push_back(p->dts());
    // Eight pictures 1800 apart span 14400 ticks; at 25 fps the step is 3600, which leaves four.
    EXPECT_EQ(dts, (std::vector<cmd::ts_type>{0, 3600, 7200, 10800}));
    EXPECT_EQ(kind_of(messages.back()), "EndOfStream");
    EXPECT_EQ(only<cmd::EndOfStream>(messages).size(), 1u);
}

TEST(VideoFilter, ARateWithoutDenominatorIsRefused) {
    Fixture f(Options{{"fps", "25"}});
    auto const src = make_raw_video(make_channel(), 32, 16, "cam");
    // handler is called directly so that the exception reaches the test. The bare 25 was accepted
    // as an option and fails when the first picture needs the rate.
    EXPECT_THROW(f.h.filter->handler(make_raw_picture(src, 0).get()), boost::bad_rational);
}

}  // namespace
}  // namespace tessaline_test
