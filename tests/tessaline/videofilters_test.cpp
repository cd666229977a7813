/*
 * Feeds small synthetic pictures to the VideoFilters module and compares the descriptions,
 * packets, frames, errors and log lines that come out with values worked out by hand. Most tests
 * build the module from INFO text through its factory, hand it messages in order with the stream's
 * description ahead of its pictures, and wait for a kind of message before reading what was
 * collected. The expected bytes and times come from the pattern and the time steps of the input,
 * so changing a picture size, step or seed means working them out again.
 */
#include "tessaline/videofilters.hpp"

#include <sstream>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/modulekeys.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

namespace fa = tl::flowassembler;
using tl::VideoFilters;
using VideoFiltersHarness = FilterHarness<VideoFilters>;

// A VideoFilters module made by its factory from the module's INFO text.
boost::shared_ptr<VideoFilters> from_config(std::string const& text) {
    // The tree is a local handed over by address, so it is there for the factory call alone. The
    // cast gives null if the factory returns a module of another type.
    std::istringstream in(text);
    boost::property_tree::ptree params;
    boost::property_tree::read_info(in, params);
    return boost::dynamic_pointer_cast<VideoFilters>(fa::create_VideoFilters(fa::FactoryContext{nullptr, &params, ""}));
}

// A decoded frame of the stream holding the pattern of make_raw_picture.
boost::intrusive_ptr<cmd::MediaFrame> make_frame(boost::intrusive_ptr<cmd::VideoStreamInfo const> const& s,
                                                 cmd::ts_type pts) {
    // pts goes into the raw picture and nowhere else here, so the frame gets its time, like its
    // samples, by way of raw.
    auto const raw = make_raw_picture(s, pts);
    // av_frame_alloc gives a frame without picture data; lay_picture has to fill it before a
    // MediaFrame is made of it.
    tl::ffmpeg::FramePtr frame(av_frame_alloc());
    tl::details::lay_picture(frame.get(), *s, *raw);
    return new cmd::MediaFrame(s, frame.get());
}

// The search goes on one character after the start of the last hit, so overlapping hits count too:
// "aa" is found twice in "aaa".
size_t occurrences(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A harness around the filter the configuration makes.
struct Configured {
    // The name is set before anything is fed: the tests expect "vf" both as the name of the output
    // stream and at the head of the log lines.
    explicit Configured(std::string const& text) : filter(from_config(text)) {
        filter->set_name("vf");
        emitted.connect_to(*filter);
    }
    void feed(MessagePtr const& m) { filter->process(m); }

    boost::shared_ptr<VideoFilters> filter;
    Emitted emitted;
};

TEST(VideoFilters, TheGeneratedLineScalesAndRestampsAndTheOutputDescribesIt) {
    LogCapture log;
    // The line of the generated graph is looked for in the log, so the category is opened to
    // NOTICE while the graph is built and set back to WARNING once packets have come out.
    utility::logger::adjust_category("videofilters", utility::logger::NOTICE);
    Configured vf("options { width 128\n fps 25 }");
    auto const channel = make_channel();
    // With only the width given, the height follows the shape of the source: 128 * 108 / 192 = 72.
    auto const src = make_raw_video(channel, 192, 108, "cam", {1, 90000}, {50, 1});
    vf.feed(src);
    // Steps of 1800 ticks of 1/90000 s are 20 ms, so eight pictures span 160 ms, or four picture
    // times at 25 a second. Three are awaited, since the rate filter may still hold the last one
    // and no end of stream is sent.
    for (int i = 0; i < 8; ++i)
        vf.feed(make_raw_picture(src, i * 1800, i));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "Packet", 3));
    utility::logger::adjust_category("videofilters", utility::logger::WARNING);
    // fps stands before scale, so pictures that the rate filter drops are not scaled first.
    EXPECT_TRUE(log.contains("filter_line: fps=25/1,scale=128:72:flags=bicubic:interl=-1,setsar=1/1"));

    auto const messages = vf.emitted.messages();
    // The channel, the description and the three packets awaited above.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(kind_of(messages[0]), "Channel");
    EXPECT_EQ(messages[0], channel);
    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    EXPECT_EQ(messages[1], out);
    EXPECT_EQ(out->name(), "vf");
    EXPECT_EQ(out->codec(), "");
    EXPECT_EQ(out->width(), 128u);
    EXPECT_EQ(out->height(), 72u);
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 25));
    EXPECT_EQ(out->fps(), cmd::rational_type(25, 1));
    EXPECT_EQ(out->aspect(), cmd::rational_type(1, 1));
    EXPECT_EQ(out->pix_fmt(), AV_PIX_FMT_YUV420P);
    // A 4:2:0 picture takes 128 * 72 * 3 / 2 = 13824 bytes, and 25 of them make 345600.
    EXPECT_EQ(out->bitrate(), uint32_t(128 * 72 * 3 / 2 * 25));
    auto const pictures = only<cmd::MediaPacket>(messages);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i]->stream(), out);
        // In a time base of 1/25 one tick is one picture, so the times simply count up from 0.
        EXPECT_EQ(pictures[i]->dts(), cmd::ts_type(i));
        EXPECT_TRUE(pictures[i]->is_keyframe());
        EXPECT_EQ(pictures[i]->data().second, size_t(128 * 72 * 3 / 2));
    }
}

// Pictures of a pattern whose every sample is (column + 3 * row + 7 * plane + seed) mod 256
// show where a filter moved them.
TEST(VideoFilters, AFilterListRunsItsFiltersInOrderWithTheirOptions) {
    // The filters run as they are listed: the mirror comes first, so the left eight columns that
    // crop keeps are source columns 15 down to 8. The other way round they would be 7 down to 0.
    // The class key names no filter and must not end up in the graph.
    Configured vf("hflip\ncrop { w 8\n h 4\n x 0\n y 0\n keep_aspect \"\" }\nclass VideoFilters");
    auto const src = make_raw_video(make_channel(), 16, 8, "cam", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_GRAY8);
    vf.feed(src);
    vf.feed(make_raw_picture(src, 5));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "Packet"));
    auto const out = only<cmd::VideoStreamInfo>(vf.emitted.messages()).at(0);
    EXPECT_EQ(out->width(), 8u);
    EXPECT_EQ(out->height(), 4u);
    auto const picture = only<cmd::MediaPacket>(vf.emitted.messages()).at(0);
    EXPECT_EQ(picture->dts(), 5);
    // One byte a sample and no padding between rows: 8 * 4 = 32. The loop below indexes by y * 8 +
    // x and relies on this.
    ASSERT_EQ(picture->data().second, 32u);
    auto const* bytes = reinterpret_cast<uint8_t const*>(picture->data().first);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(bytes[y * 8 + x], static_cast<uint8_t>(15 - x + 3 * y)) << x << "," << y;
}

TEST(VideoFilters, AFilterThatCannotBeMadeEndsTheModule) {
    struct Case {
        char const* filters;
        char const* error;
    };
    // Each error is a fragment looked for anywhere in the message. The first two filters fail on
    // their options, while hstack is made and fails only when the graph is configured, as it wants
    // two inputs by default and gets one. For nvenc the message has to speak of cuda.
    Case const cases[] = {
        {"hflip { bogus 1 }", "Can't init hflip filter: no option bogus"},
        {"scale { interl maybe }", "Can't init scale filter: "},
        {"hflip { hwaccel nvenc }", " cuda"},
        {"hstack", "Can't configure filter graph: "},
    };
    auto const src = make_raw_video(make_channel(), 16, 8);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.filters);
        Configured vf(c.filters);
        try {
            // The handler is called directly so that the exception comes out of this very call and
            // into the catch below.
            vf.filter->handler(src.get());
            ADD_FAILURE() << "built";
        } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // An unknown filter name and a bad flag value are refused by the factory, before any stream is
    // known.
    EXPECT_THROW(from_config("nosuchfilter"), fa::BadKey);
    EXPECT_THROW(from_config("pass_frames maybe"), fa::BadKey);
}

TEST(VideoFilters, PacketsBecomeFramesWithPassFramesAndFramesBecomePackets) {
    auto const src = make_raw_video(make_channel(), 16, 8, "cam");
    Configured frames_out("pass_frames\nhflip");
    frames_out.feed(src);
    frames_out.feed(make_raw_picture(src, 3));
    ASSERT_TRUE(wait_for_kind(frames_out.emitted, "Frame"));
    auto const frame = only<cmd::MediaFrame>(frames_out.emitted.messages()).at(0);
    EXPECT_EQ(frame->pts(), 3);
    EXPECT_EQ(frame->get_frame()->width, 16);

    Configured packets_out("hflip");
    // The second module gets the description that the first one sent out, because the frame
    // belongs to that stream and not to src.
    packets_out.feed(only<cmd::VideoStreamInfo>(frames_out.emitted.messages()).at(0));
    packets_out.feed(frame);
    ASSERT_TRUE(wait_for_kind(packets_out.emitted, "Packet"));
    // Flipped twice: the pattern as it was.
    auto const picture = only<cmd::MediaPacket>(packets_out.emitted.messages()).at(0);
    auto const original = make_raw_picture(src, 3);
    // The sizes must agree before memcmp reads that many bytes from both.
    ASSERT_EQ(picture->data().second, original->data().second);
    EXPECT_EQ(std::memcmp(picture->data().first, original->data().first, original->data().second), 0);
}

// The first picture of the source decides the kind of message the filter takes; packets
// of other streams (the audio beside the video) decide nothing.
TEST(VideoFilters, TheFirstPictureDecidesWhichKindIsTaken) {
    Configured vf("hflip");
    auto const channel = make_channel();
    auto const src = make_raw_video(channel, 16, 8, "cam");
    MessagePtr const sound = make_packet(make_audio(channel), 1, 64);
    vf.feed(src);
    vf.feed(sound);
    // The frame comes first, so frames are what is taken from src. The packet at 3 is of the other
    // kind and the one at 4 belongs to another stream, so only time 2 may come out.
    vf.feed(make_frame(src, 2));
    vf.feed(make_raw_picture(src, 3));
    vf.feed(make_raw_picture(make_raw_video(channel, 16, 8, "other"), 4));
    vf.feed(new cmd::EndOfStream(src.get()));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "EndOfStream"));
    auto messages = vf.emitted.messages();
    // The sound beside the pictures goes by and decides nothing.
    ASSERT_EQ(std::count(messages.begin(), messages.end(), sound), 1);
    // Where the sound falls among the other messages is not part of the test, so it is taken out
    // before the order is compared.
    std::erase(messages, sound);
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"Channel", "Video", "Packet", "EndOfStream"}));
    EXPECT_EQ(only<cmd::MediaPacket>(messages).at(0)->dts(), 2);
}

// The rate filter keeps a picture back until it knows the next one's time: the end of the
// stream lets it go before the end is passed on.
TEST(VideoFilters, TheEndOfTheSourceDrainsTheGraphOthersAreDropped) {
    Configured vf("options { fps 25 }");
    auto const channel = make_channel();
    auto const src = make_raw_video(channel, 16, 8, "cam", {1, 25});
    vf.feed(src);
    for (int i = 0; i < 3; ++i)
        vf.feed(make_raw_picture(src, i));
    // The end of a stream that is not the source must neither drain the graph nor be passed on: a
    // single end is expected below.
    vf.feed(new cmd::EndOfStream(make_raw_video(channel, 16, 8, "other").get()));
    vf.feed(new cmd::EndOfStream(src.get()));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "EndOfStream"));
    auto const messages = vf.emitted.messages();
    EXPECT_EQ(kinds(messages),
              (std::vector<std::string>{"Channel", "Video", "Packet", "Packet", "Packet", "EndOfStream"}));
    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    // The end that is passed on names the output stream, not the source it came from.
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), out);
}

// The first source sets the height: 32 * 32 / 64 = 16. The second is square and would give 32x32
// if the size were computed afresh, but it is fitted into 32x16 and its pixel aspect makes up for
// it.
TEST(VideoFilters, EveryDescriptionRebuildsTheGraphAtTheFirstComputedSize) {
    Configured vf("options { width 32 }");
    auto const channel = make_channel();
    auto const first = make_raw_video(channel, 64, 32, "cam", {1, 25}, {25, 1}, {1, 1});
    vf.feed(first);
    vf.feed(make_raw_picture(first, 0));
    auto const second = make_raw_video(channel, 48, 48, "cam", {1, 25}, {25, 1}, {1, 1});
    vf.feed(second);
    vf.feed(make_raw_picture(second, 1));
    // This picture belongs to the description that has been replaced, so it is not among the
    // expected packets.
    vf.feed(make_raw_picture(first, 2));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "Packet", 2));
    auto const messages = vf.emitted.messages();
    // Each rebuild sends the channel and a new description ahead of its pictures.
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"Channel", "Video", "Packet", "Channel", "Video", "Packet"}));
    auto const outs = only<cmd::VideoStreamInfo>(messages);
    EXPECT_EQ(outs[1]->width(), 32u);
    EXPECT_EQ(outs[1]->height(), 16u);
    // 48x48 square pixels shown in 32x16: each pixel half as wide as high.
    EXPECT_EQ(outs[1]->aspect(), cmd::rational_type(1, 2));
    EXPECT_EQ(only<cmd::MediaPacket>(messages).at(1)->stream(), outs[1]);
}

// "fps source": the rate of the first description stays the output's, and pictures that
// come faster are dropped where they would share a picture time of it; from the first one
// dropped on, the kept ones leave at their picture times. Told once as it begins.
TEST(VideoFilters, AtTheRateOfTheSourceFasterPicturesAreDroppedToIt) {
    LogCapture log;
    Configured vf("options { width 32\n fps source }");
    auto const channel = make_channel();
    auto const at25 = make_raw_video(channel, 64, 32, "cam", {1, 90000}, {25, 1}, {1, 1});
    vf.feed(at25);
    for (int i = 0; i < 4; ++i)
        vf.feed(make_raw_picture(at25, i * 3600, i));
    // 1800 ticks are 20 ms, twice the rate before. The first of these pictures, at 14400, follows
    // the last one, at 10800, by one whole picture time of 3600.
    auto const at50 = make_raw_video(channel, 64, 32, "cam", {1, 90000}, {50, 1}, {1, 1});
    vf.feed(at50);
    for (int i = 0; i < 8; ++i)
        vf.feed(make_raw_picture(at50, 14400 + i * 1800, i));
    vf.feed(new cmd::EndOfStream(at50.get()));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "EndOfStream"));
    for (auto const& out : only<cmd::VideoStreamInfo>(vf.emitted.messages()))
        EXPECT_EQ(out->fps(), cmd::rational_type(25, 1));
    std::vector<cmd::ts_type> times;
    for (auto const& picture : only<cmd::MediaPacket>(vf.emitted.messages()))
        times.push_back(picture->dts());
    // Picture times are 3600 ticks apart and halves round up. 16200 is 4.5, so it takes place 5
    // and still leaves at its own time, as nothing has been dropped yet. 18000 is place 5 again
    // and is dropped. From then on 19800 leaves as 21600, 23400 as 25200 and 27000 as 28800, while
    // 21600 and 25200 themselves are dropped. That makes three dropped and nine kept of twelve.
    EXPECT_EQ(times, (std::vector<cmd::ts_type>{0, 3600, 7200, 10800, 14400, 16200, 21600, 25200, 28800}));
    EXPECT_EQ(occurrences(log.text(), "vf: pictures come faster than the rate of 25 a second (50 a second)"), 1u)
        << log.text();
    EXPECT_EQ(occurrences(log.text(), "vf: the rate conversion ends (the stream ends), 3 pictures dropped"), 1u)
        << log.text();
}

TEST(VideoFilters, AShortPictureIsDroppedWithAWarning) {
    LogCapture log;
    Configured vf("hflip");
    auto const src = make_raw_video(make_channel(), 16, 8, "cam");
    vf.feed(src);
    // A whole picture has 16 * 8 * 3 / 2 = 192 bytes; the last argument leaves one out. The whole
    // picture after it shows that the module goes on.
    vf.feed(make_raw_picture(src, 0, 0, 1));
    vf.feed(make_raw_picture(src, 1));
    ASSERT_TRUE(wait_for_kind(vf.emitted, "Packet"));
    EXPECT_EQ(only<cmd::MediaPacket>(vf.emitted.messages()).at(0)->dts(), 1);
    EXPECT_TRUE(log.contains("vf: picture of 191 bytes is shorter than its 16x8 stream, dropped"));
}

}  // namespace
}  // namespace tessaline_test
