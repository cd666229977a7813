/*
 * Checks the synthetic SDI source from its configuration text up to the packets and HTTP replies
 * it gives. The first tests parse property-tree text into a filter and look only at its parameters
 * and clock, while the next ones call the static picture, tone and dialogue makers directly. The
 * remaining tests run the filter in a harness. Live starts the generator, which then emits in the
 * background, so these tests wait for packets or log lines before they look at a snapshot of the
 * messages. The clock command test leaves the generator unstarted, so that only the requests move
 * the clock.
 */
#include <cmath>
#include <cstring>

#include <boost/property_tree/info_parser.hpp>

#include "inputs_helpers.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/fakesdi.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/fakesdigenerator.hpp"
#include "tessaline/flowassembler.hpp"

namespace {

using namespace tessaline_test;
using tl::FakeSDI;
using tl::FakeSdiGenerator;

// Goes through the real factory, so key reading and range checks are the production ones and their
// exceptions reach the caller. The factory context only points at the local tree, which is gone
// once this returns.
boost::shared_ptr<FakeSDI> configured(std::string const& text) {
    namespace fa = tl::flowassembler;
    std::istringstream in(text);
    boost::property_tree::ptree pt;
    boost::property_tree::read_info(in, pt);
    return boost::dynamic_pointer_cast<FakeSDI>(fa::create_FakeSDI(fa::FactoryContext{nullptr, &pt, ""}));
}

// An empty text leaves each key at its default. One inc_ts step is 1/25 s, which is 40 ticks of
// 1/1000, and it moves the video and audio clocks together.
TEST(FakeSDI, DefaultsOfTheConfiguration) {
    auto const f = configured("");
    ASSERT_TRUE(f);
    auto const& p = f->params();
    EXPECT_EQ(p.channel_name, "fakesdi");
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 576);
    EXPECT_EQ(p.nchan, 2);
    EXPECT_TRUE(p.emulate_live);
    EXPECT_FALSE(p.interlaced);
    EXPECT_EQ(p.tb_num, 1);
    EXPECT_EQ(p.tb_den, 1000);
    EXPECT_EQ(p.num_a_tracks, 1);
    EXPECT_EQ(p.preroll, 30000);
    EXPECT_EQ(p.break_duration, 300);
    EXPECT_EQ(f->s_cycle(), 1000);
    f->inc_ts();
    EXPECT_EQ(f->get_ts(), std::make_pair(cmd::ts_type{40}, cmd::ts_type{40}));
}

// Flags are read as numbers and only 1 means true, so 2 is false and a word is a BadKey. A percent
// sign divides by 100: "5%" gives 0.05, while a bare 5 stays 5.0.
TEST(FakeSDI, ReadingRules) {
    EXPECT_TRUE(configured("emulate_live 1")->params().emulate_live);
    EXPECT_FALSE(configured("emulate_live 2")->params().emulate_live);
    EXPECT_FALSE(configured("emulate_live 0")->params().emulate_live);
    EXPECT_TRUE(configured("interlaced 1")->params().interlaced);
    for (char const* bad : {"emulate_live false", "interlaced yes"})
        EXPECT_THROW(configured(bad), tl::flowassembler::BadKey) << bad;
    // Both spellings give the same share of the period: 2 s x 0.5 is 1000 ticks of 1/1000.
    EXPECT_EQ(configured("sub_period 2\nsub_cycle 50%")->s_cycle(), 1000);
    EXPECT_EQ(configured("sub_period 2\nsub_cycle 0.5")->s_cycle(), 1000);
    EXPECT_EQ(configured("drop_video_chance 5")->params().drop_video_chance, 5.0);
    EXPECT_DOUBLE_EQ(configured("drop_video_chance 5%")->params().drop_video_chance, 0.05);
    EXPECT_EQ(configured("mute \"  0   1 \"")->params().mutes, (std::unordered_set<int32_t>{0, 1}));
    EXPECT_EQ(configured("start_ts 123\ntb_num \" 1001 \"\ntb_den 30000")->get_ts().first, 123);
    // A picture of 1/25 s lasts 30000 / (25 x 1001), about 1.2 ticks here, and the clock is
    // expected to step by 2, not 1.
    auto const ntsc = configured("tb_num 1001\ntb_den 30000");
    ntsc->inc_ts();
    EXPECT_EQ(ntsc->get_ts().first, 2);
    auto const mpeg = configured("tb_den 90000");
    mpeg->inc_ts();
    EXPECT_EQ(mpeg->get_ts().first, 3600);
}

// Each text breaks one rule, such as a comma between mute numbers, a percent sign without a
// number, or the odd width 721, which cannot be split into the two-pixel groups of UYVY. The type
// of the exception is left open.
TEST(FakeSDI, BadValuesAreConfigurationErrors) {
    for (char const* text :
         {"mute 0,1", "drop_audio_chance \"\"", "disconnect_chance %", "width 721", "width 0", "height -1", "tb_num 0",
          "tb_den -25", "nChan 0", "sub_period 0", "num_a_tracks -1", "sub_cycle -1", "drop_video_chance nan"})
        EXPECT_ANY_THROW(configured(text)) << text;
}

// Pictures are packed UYVY: two pixels share four bytes, in the order U, Y, V, Y. The expected
// values wrap to one byte, so (0 - 128 + 2) & 0xFF is 130.
TEST(FakeSDI, PicturePattern) {
    using Set = FakeSdiGenerator::PictureSet;
    int const w = 220;
    auto const bips = FakeSdiGenerator::make_picture(Set::bips, 0, w, 4, false);
    auto const bops = FakeSdiGenerator::make_picture(Set::bops, 3, w, 4, false);
    ASSERT_EQ(bips.size(), static_cast<size_t>(2 * w * 4));
    // The row starts at y * 2 * w because a pixel takes two bytes on average, and the luma of
    // pixel p is the odd byte at 2 * p + 1.
    auto luma = [&](std::vector<uint8_t> const& pic, int p, int y) {
        return pic[static_cast<size_t>(y * 2 * w + 2 * p + 1)];
    };
    // Here q counts pixel pairs, not pixels: pair 50 holds pixels 100 and 101.
    auto u = [&](std::vector<uint8_t> const& pic, int q, int y) { return pic[static_cast<size_t>(y * 2 * w + 4 * q)]; };
    auto v = [&](std::vector<uint8_t> const& pic, int q, int y) {
        return pic[static_cast<size_t>(y * 2 * w + 4 * q + 2)];
    };
    EXPECT_EQ(luma(bips, 0, 1), 0);
    EXPECT_EQ(luma(bips, 1, 1), 0);
    EXPECT_EQ(luma(bips, 2, 0), 2);
    EXPECT_EQ(luma(bips, 100, 2), 0);
    // Luma is pixel + 5 x picture number + row: pixel 5 of picture 3 in row 1 gives 5 + 15 + 1 =
    // 21.
    EXPECT_EQ(luma(bops, 5, 1), 5 + 15 + 1);
    EXPECT_EQ(u(bips, 0, 0), 128);
    EXPECT_EQ(u(bips, 1, 2), (0 - 128 + 2) & 0xFF);
    EXPECT_EQ(v(bops, 7, 0), (7 - 128 + 12) & 0xFF);
    EXPECT_EQ(v(bops, 50, 0), 128);
    auto const interlaced = FakeSdiGenerator::make_picture(Set::bips, 0, w, 4, true);
    EXPECT_EQ(luma(interlaced, 2, 0), 2);
    // In an interlaced picture the odd rows belong to the next moment, so row 1 of picture 0 takes
    // the 5 of picture 1: 2 + 5 + 1 = 8.
    EXPECT_EQ(luma(interlaced, 2, 1), 2 + 5 + 1);
}

// The last argument of make_tone lists the muted channels. The buffer holds 1/25 s at 48000 Hz, so
// 1920 samples x 2 channels are 3840 values of two bytes.
TEST(FakeSDI, TonesAndMutes) {
    auto sample = [](std::vector<uint8_t> const& buf, size_t i) {
        int16_t s;
        std::memcpy(&s, buf.data() + 2 * i, sizeof s);
        return s;
    };
    auto const tone = FakeSdiGenerator::make_tone(500, 2, {1});
    ASSERT_EQ(tone.size(), 3840u * 2);
    auto const expected = static_cast<int16_t>(std::trunc(15000.0 * std::sin(2.0 * M_PI * 500 / 48000)));
    EXPECT_EQ(sample(tone, 0), 0);
    // Samples are interleaved, so index 2 is the second sample of channel 0: 15000 x sin(2 pi x
    // 500 / 48000) is cut to 981. The odd indices are the muted channel 1.
    EXPECT_EQ(sample(tone, 2), expected);
    for (size_t i = 1; i < 3840; i += 2)
        ASSERT_EQ(sample(tone, i), 0);
}

// Hours and minutes are not padded, and seconds keep two decimals: 3725.25 s is 3600 + 120 + 5.25,
// written 1:2:5.25. Calling rfind with position 0 makes it a test of the prefix.
TEST(FakeSDI, DialogueTimes) {
    EXPECT_EQ(FakeSdiGenerator::dialogue(0, 1).rfind("Dialogue: 0,0:0:0.00,0:0:1.00,Default,,0,0,0,,", 0), 0u);
    EXPECT_EQ(FakeSdiGenerator::dialogue(3725.25, 3726.5).rfind("Dialogue: 0,1:2:5.25,1:2:6.50,Default,,0,0,0,,2", 0),
              0u);
}

// The filter built by configured() serves only for its parsed parameters; the harness makes the
// one that runs. The name is set before the start, since packets may flow from then on.
struct Live {
    explicit Live(std::string const& config) : h(configured(config)->params()) {
        h.filter->set_name("sdi");
        tl::start(h.filter);
    }
    // Returns a snapshot that can hold more than n packets. A timeout is recorded as a failure but
    // the test goes on with what has arrived.
    std::vector<MessagePtr> until(char const* stream, size_t n) {
        EXPECT_TRUE(eventually([&] { return packets_of(h.emitted.messages(), stream).size() >= n; }));
        return h.emitted.messages();
    }
    SourceHarness<FakeSDI> h;
};

// A payload without bytes counts as silent too.
bool silent(boost::intrusive_ptr<cmd::MediaPacket const> const& p) {
    auto [data, size] = p->data();
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

TEST(FakeSDI, GeneratesItsChannelStreamsAndTicks) {
    Live live("width 16\nheight 8");
    // 27 pictures reach past the first second, so the tone packet at index 25 and the second
    // subtitle can be checked.
    auto const msgs = live.until("video", 27);

    auto const channels = of_type<cmd::Channel>(msgs);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]->name(), "fakesdi");
    auto const video = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]->name(), "video");
    EXPECT_EQ(video[0]->pix_fmt(), AV_PIX_FMT_UYVY422);
    EXPECT_EQ(video[0]->aspect(), cmd::rational_type(5, 4));
    // The rate is in bytes per second: 25 pictures of 16 x 8 x 2 = 256 bytes make 6400.
    EXPECT_EQ(video[0]->bitrate(), 25u * 16 * 8 * 2);
    auto const audio = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]->name(), "audio#0");
    EXPECT_EQ(audio[0]->freq(), 48000u);
    EXPECT_EQ(audio[0]->nchan(), 2u);
    EXPECT_EQ(audio[0]->bitrate(), 192000u);
    auto const subtitles = of_type<cmd::SubtitleStreamInfo>(msgs);
    ASSERT_EQ(subtitles.size(), 1u);
    EXPECT_EQ(subtitles[0]->codec(), "ass");
    EXPECT_EQ(subtitles[0]->metadata().at("language"), "rus");
    auto const data = of_type<cmd::DataStreamInfo>(msgs);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]->codec(), "scte_104");
    EXPECT_EQ(data[0]->channel().get(), channels[0].get());
    EXPECT_EQ(data[0]->tb(), video[0]->tb());

    auto const v = packets_of(msgs, "video");
    auto const a = packets_of(msgs, "audio#0");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i]->dts(), static_cast<cmd::ts_type>(40 * i));
        EXPECT_EQ(a[i]->dts(), static_cast<cmd::ts_type>(40 * i));
        EXPECT_TRUE(v[i]->is_keyframe());
    }
    EXPECT_EQ(v[0]->data().second, 256u);
    EXPECT_EQ(a[0]->data().second, 7680u);
    // The tone sounds for one packet in each second: index 0 has it, index 1 is silent, and index
    // 25, one second on, has a different tone.
    EXPECT_FALSE(silent(a[0]));
    EXPECT_TRUE(silent(a[1]));
    EXPECT_FALSE(silent(a[25]));
    EXPECT_NE(std::string(a[0]->data().first, 7680), std::string(a[25]->data().first, 7680));

    auto const subs = packets_of(msgs, "subtitle");
    ASSERT_GE(subs.size(), 2u);
    EXPECT_EQ(subs[0]->dts(), 0);
    // Subtitles count in finer ticks than the video: the second one comes at 1000000, while the 27
    // pictures only reach 1040.
    EXPECT_EQ(subs[1]->dts(), 1000000);
    // The payload is an AVSubtitle structure, not text, so it may be read only while the packet is
    // held in subs. Its display times are in milliseconds.
    auto const* sub = reinterpret_cast<AVSubtitle const*>(subs[0]->data().first);
    EXPECT_EQ(sub->end_display_time, 1000u);
    ASSERT_EQ(sub->num_rects, 1u);
    EXPECT_EQ(std::string(sub->rects[0]->ass).rfind("Dialogue: 0,0:0:0.00,0:0:1.00,Default,,0,0,0,,", 0), 0u);
}

// With a chance of 1 the generator still sends one full second, 25 pictures, before it ends. It
// ends without a stop or end-of-stream message, so filters behind it just see the packets cease.
TEST(FakeSDI, ADisconnectEndsTheGenerator) {
    // The capture and the log level must be in place before Live starts the generator, or its
    // lines could be missed.
    LogCapture log;
    utility::logger::adjust_category("fakesdi", utility::logger::NOTICE);
    Live live("width 16\nheight 8\ndisconnect_chance 1");
    EXPECT_TRUE(log.contains("disconnected"));
    EXPECT_TRUE(log.contains("unstable after 0 seconds"));
    auto const msgs = live.h.emitted.messages();
    EXPECT_EQ(packets_of(msgs, "video").size(), 25u);
    EXPECT_EQ(count_of<cmd::Stop>(msgs) + count_of<cmd::StopAll>(msgs) + count_of<cmd::EndOfStream>(msgs), 0u);
}

TEST(FakeSDI, DroppedVideoLeavesTheAudioGoing) {
    LogCapture log;
    utility::logger::adjust_category("fakesdi", utility::logger::NOTICE);
    Live live("width 16\nheight 8\ndrop_video_chance 1");
    // Waiting for 30 audio packets goes past the point where the video stops, so the count of
    // exactly 25 pictures is final.
    auto const msgs = live.until("audio#0", 30);
    EXPECT_EQ(packets_of(msgs, "video").size(), 25u);
    EXPECT_TRUE(log.contains("video packet dropped"));
}

TEST(FakeSDI, SendsASpliceRequestOnTheDataStream) {
    LogCapture log;
    utility::logger::adjust_category("fakesdi", utility::logger::NOTICE);
    Live live("width 16\nheight 8\ntb_den 90000");
    // Three pictures are awaited first so that the video clock has left 0.
    live.until("video", 3);
    live.h.filter->send_packet();
    auto const packets = packets_of(live.h.emitted.messages(), "data");
    ASSERT_EQ(packets.size(), 1u);
    auto const* pkt = dynamic_cast<tl::AVMediaPkt const*>(packets[0].get());
    ASSERT_TRUE(pkt);
    EXPECT_TRUE(pkt->is_keyframe());
    // The video clock at the time of sending, in the source's own time base.
    EXPECT_GT(pkt->dts(), 0);
    // 3600 ticks of 1/90000 are one picture, so the request falls on a picture boundary.
    EXPECT_EQ(pkt->dts() % 3600, 0);
    // The generator keeps running after the request, so the clock read here may already be ahead
    // of the packet.
    EXPECT_LE(pkt->dts(), live.h.filter->get_ts().first);
    auto [data, size] = pkt->data();
    std::vector<uint8_t> const bytes(data, data + size);
    std::vector<uint8_t> const expected{0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0xAB, 0x00, 0x00, 0x00,
                                        0x00, 0x01, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x40, 0x00, 0x02, 0xB4,
                                        0x00, 0x00, 0x75, 0x30, 0x01, 0x2C, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(log.contains("Send scte-104 packet: \""));
}

// The cases run in order on one filter, and each expected clock builds on what the earlier
// requests left.
TEST(FakeSDI, ClockCommands) {
    SourceHarness<FakeSDI> h(configured("")->params());
    h.filter->set_name("sdi");
    struct Case {
        std::string target;
        int status;
        std::string clock;
    };
    // set_ts refuses a negative value, while shift_ts takes one and stops at 0: 5000 - 10000 gives
    // 0. An unreadable v is passed over when a is good, but a request with no usable value gets
    // 400 and changes nothing.
    for (auto const& c : std::vector<Case>{
             {"get_ts", 200, "video:    0\naudio:    0\ntimebase: 1/1000"},
             {"set_ts?v=5000", 200, "video:    5000\naudio:    0\ntimebase: 1/1000"},
             {"set_ts?v=-5", 400, "video:    5000\naudio:    0\ntimebase: 1/1000"},
             {"set_ts", 400, "video:    5000\naudio:    0\ntimebase: 1/1000"},
             {"set_ts?v=x&a=7", 200, "video:    5000\naudio:    7\ntimebase: 1/1000"},
             {"shift_ts?v=-10000", 200, "video:    0\naudio:    7\ntimebase: 1/1000"},
             {"shift_ts?a=250", 200, "video:    0\naudio:    257\ntimebase: 1/1000"},
             {"shift_ts?a=99999999999999999999", 400, "video:    0\naudio:    257\ntimebase: 1/1000"},
             {"set_ts?a=12x", 400, "video:    0\naudio:    257\ntimebase: 1/1000"},
             {"get_ts/more", 404, "video:    0\naudio:    257\ntimebase: 1/1000"},
             {"clock", 404, "video:    0\naudio:    257\ntimebase: 1/1000"},
         }) {
        EXPECT_EQ(module_request(h.filter, c.target).status, c.status) << c.target;
        auto const clock = module_request(h.filter, "get_ts");
        EXPECT_EQ(clock.body, c.clock) << c.target;
        EXPECT_NE(clock.head.find("Content-Type: text/plain"), std::string::npos);
    }
    // The same path answers 404 to a HEAD request.
    EXPECT_EQ(module_request(h.filter, "get_ts", "HEAD").status, 404);
}

}  // namespace
