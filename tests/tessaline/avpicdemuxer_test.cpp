/*
 * Runs a demuxer that turns one still picture into a timed stream, and checks the messages it
 * emits. A small fixture starts the filter as it is built and then collects its output until a
 * stop message of either kind arrives. The cases check a whole-number rate, a fractional rate and
 * a missing picture in this way. The last two cases start no filter: they check how duration text
 * becomes a frame count and which settings the factory refuses.
 */
#include <boost/property_tree/info_parser.hpp>

#include "inputs_helpers.hpp"
#include "tessaline/avpicdemuxer.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace {

using namespace tessaline_test;
using tl::AVPicDemuxer;

// A 64x48 picture, stored as PNG (decoded as rgb24).
std::string picture(MediaDir const& dir) {
    std::string const out = dir.file("pic.png");
    EXPECT_TRUE(MediaDir::ffmpeg("-f lavfi -i color=c=red:size=64x48 -frames:v 1 " + out));
    return out;
}

// Construction already starts the filter, so whatever has to see its first actions, such as a log
// capture, must be set up before this object.
struct Source {
    Source(std::string url, int fpsnum, int fpsden, std::string time)
        : h(std::move(url), fpsnum, fpsden, std::move(time)) {
        h.filter->set_name("pic");
        tl::start(h.filter);
    }
    std::vector<MessagePtr> until_end() {
        // A good run ends in Stop and a failed open in StopAll, so waiting for either serves both.
        // The expectation is not fatal: if neither comes, the caller still gets the messages
        // collected so far.
        EXPECT_TRUE(eventually([&] {
            auto const m = h.emitted.messages();
            return count_of<cmd::Stop>(m) + count_of<cmd::StopAll>(m) > 0;
        }));
        return h.emitted.messages();
    }
    SourceHarness<AVPicDemuxer> h;
};

TEST(AVPicDemuxer, RepeatsThePictureForTheDuration) {
    // Declared before the source, so it is destroyed after the filter that reads the picture from
    // it.
    MediaDir dir;
    std::string const url = picture(dir);
    Source s(url, 25, 1, "1");
    auto const msgs = s.until_end();
    ASSERT_GE(msgs.size(), 2u);
    auto const channel = dynamic_cast<cmd::Channel const*>(msgs[0].get());
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name(), url);
    auto const video = dynamic_cast<cmd::VideoStreamInfo const*>(msgs[1].get());
    ASSERT_TRUE(video);
    EXPECT_EQ(video->name(), "pic");
    EXPECT_EQ(video->codec(), "png");
    // The time base is the inverse of the rate, so one tick is one picture and the dts values
    // below simply count 0 to 24.
    EXPECT_EQ(video->tb(), cmd::timebase_type(1, 25));
    EXPECT_EQ(video->fps(), cmd::rational_type(25, 1));
    EXPECT_EQ(video->width(), 64u);
    EXPECT_EQ(video->height(), 48u);
    // An rgb24 picture takes 64 * 48 * 3 = 9216 bytes, and 25 of them a second give 230400.
    EXPECT_EQ(video->bitrate(), 64u * 48u * 3u * 25u);
    EXPECT_EQ(video->aspect().numerator(), 0);
    EXPECT_EQ(video->pix_fmt(), AV_PIX_FMT_RGB24);

    auto const frames = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(frames.size(), 25u);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k]->dts(), static_cast<cmd::ts_type>(k));
        EXPECT_EQ(frames[k]->pts_offset(), 0);
        EXPECT_EQ(frames[k]->data(), frames[0]->data());
    }
    EXPECT_GT(frames[0]->data().second, 0u);
    EXPECT_EQ(count_of<cmd::EndOfStream>(msgs), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(msgs.back().get()));
    EXPECT_EQ(count_of<cmd::StopAll>(msgs), 0u);
}

TEST(AVPicDemuxer, FractionalRates) {
    MediaDir dir;
    Source s(picture(dir), 30000, 1001, "10");
    auto const msgs = s.until_end();
    auto const video = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]->tb(), cmd::timebase_type(1001, 30000));
    EXPECT_EQ(video[0]->fps(), cmd::rational_type(30000, 1001));
    // Multiplying before dividing keeps the precision: 276480000 / 1001 truncates to 276203.
    EXPECT_EQ(video[0]->bitrate(), 64u * 48u * 3u * 30000u / 1001u);
    // Ten seconds at 30000/1001 are about 299.7 pictures, which gives 300.
    EXPECT_EQ(count_of<cmd::MediaPacket>(msgs), 300u);
}

TEST(AVPicDemuxer, AMissingPictureStopsTheJob) {
    LogCapture log;
    Source s("/nonexistent/pic.png", 25, 1, "1");
    auto const msgs = s.until_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::StopAll const*>(msgs[0].get()));
    EXPECT_TRUE(log.contains("Open error, err="));
}

TEST(AVPicDemuxer, FrameCounts) {
    struct Case {
        std::string time;
        int num;
        int den;
        // Empty when the duration yields no count: for "inf", for zero or negative times, and for
        // 99999999 s, whose 2499999975 frames exceed an int32_t.
        std::optional<int32_t> frames;
    };
    // Colons separate minutes and hours, so "0:1:30" and "90" both give 90 * 25 = 2250. Half a
    // second at 25 is 12.5 frames, which becomes 13.
    for (auto const& c : std::vector<Case>{
             {"inf", 25, 1, std::nullopt},
             {"10", 25, 1, 250},
             {"1:00", 25, 1, 1500},
             {"0:1:30", 25, 1, 2250},
             {"90", 25, 1, 2250},
             {"0.5", 25, 1, 13},
             {"0.1", 30, 1, 3},
             {"10", 30000, 1001, 300},
             {"0", 25, 1, std::nullopt},
             {"-5", 25, 1, std::nullopt},
             {"99999999", 25, 1, std::nullopt},
         })
        EXPECT_EQ(tl::frame_count(c.time, c.num, c.den), c.frames) << c.time;
    // Text that does not parse throws, unlike a readable duration without a count, and so does a
    // missing or bad part after a colon.
    for (char const* bad : {"abc", "1:x", "", "1:"})
        EXPECT_THROW(tl::frame_count(bad, 25, 1), std::invalid_argument) << bad;
}

TEST(AVPicDemuxer, FactoryRefusesBadRatesAndDurations) {
    namespace fa = tl::flowassembler;
    auto make = [](std::string const& text) {
        std::istringstream in(text);
        boost::property_tree::ptree pt;
        boost::property_tree::read_info(in, pt);
        return fa::create_PicDemuxer(fa::FactoryContext{nullptr, &pt, ""});
    };
    // The padded number is accepted, and fpsden may be left out.
    EXPECT_TRUE(boost::dynamic_pointer_cast<AVPicDemuxer>(make("uri /p.png\nfpsnum \" 50 \"\ntime 1:30")));
    EXPECT_THROW(make("uri /p.png\nfpsnum 0"), std::invalid_argument);
    EXPECT_THROW(make("uri /p.png\nfpsden -1"), std::invalid_argument);
    EXPECT_THROW(make("uri /p.png\ntime soon"), std::invalid_argument);
    // A missing uri is reported as a key error, not as a bad value.
    EXPECT_THROW(make("fpsnum 25"), tl::flowassembler::BadKey);
}

}  // namespace
