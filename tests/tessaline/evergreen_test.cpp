#include "tessaline/evergreen.hpp"

#include "continuity_helpers.hpp"
#include "pcm_helpers.hpp"

using namespace tessaline_test;

namespace {

tl::Evergreen::Settings small() {
    tl::Evergreen::Settings s;
    s.width = 16;
    s.height = 8;
    s.start_ms = 0;
    return s;
}

boost::intrusive_ptr<cmd::VideoStreamInfo const> input_video(std::string const& name, uint32_t w = 16, uint32_t h = 8) {
    return new cmd::VideoStreamInfoImpl(make_channel("input"), name, "", 0, {1, 90000}, "", w, h, {25, 1}, {1, 1},
                                        AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
}

boost::intrusive_ptr<cmd::AudioStreamInfo const> input_audio(std::string const& name,
                                                             cmd::timebase_type tb = {1, 90000}) {
    return new cmd::AudioStreamInfoImpl(make_channel("input"), name, "", 0, tb, "", 44100, cmd::AudioLayout("stereo"),
                                        AV_SAMPLE_FMT_S16, {}, nullptr);
}

// The dts of the packets of one output stream among msgs.
std::vector<cmd::ts_type> dts_of(std::vector<MessagePtr> const& msgs, std::string const& stream) {
    std::vector<cmd::ts_type> out;
    for (auto const& p : packets_of(msgs, stream))
        out.push_back(p->dts());
    return out;
}

// A source that has produced its first burst and is then handed real input.
struct OnAir {
    OnAir() : h(small()) {
        h.filter->set_name("eg");
        h.feed(new cmd::StartAll);
        EXPECT_TRUE(run_loop_until([&] { return h.emitted.messages().size() >= 3 + 13 + 22; }));
    }

    // The packets emitted after the first burst, once n of them are there.
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> later(size_t n) {
        EXPECT_TRUE(h.emitted.wait_for(38 + n));
        auto const msgs = h.emitted.messages();
        return packets_of(std::vector(msgs.begin() + 38, msgs.end()));
    }

    FilterHarness<tl::Evergreen> h;
};

TEST(Evergreen, GoesOnAirWithBlackAndSilenceInBurstsOfHalfASecond) {
    OnAir on;
    auto const msgs = on.h.emitted.messages();
    auto const channel = dynamic_cast<cmd::Channel const*>(msgs[0].get());
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name(), "evergreen");
    auto const video = dynamic_cast<cmd::VideoStreamInfo const*>(msgs[1].get());
    auto const audio = dynamic_cast<cmd::AudioStreamInfo const*>(msgs[2].get());
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->name(), "eg.v");
    EXPECT_EQ(video->codec(), "");
    EXPECT_EQ(video->bitrate(), 16u * 8 * 3 / 2 * 25);
    EXPECT_EQ(audio->name(), "eg.a");
    EXPECT_EQ(audio->freq(), 44100u);
    EXPECT_EQ(audio->bitrate(), 44100u * 2 * 2);
    EXPECT_EQ(dts_of(msgs, "eg.v"), ticks(0, 43200, 3600));
    auto const a = dts_of(msgs, "eg.a");
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(std::vector(a.begin(), a.begin() + 5), (std::vector<cmd::ts_type>{0, 2089, 4179, 6269, 8359}));
    EXPECT_EQ(a.back(), 43885);
    auto const first_picture = packets_of(msgs, "eg.v").front();
    ASSERT_EQ(first_picture->data().second, 16u * 8 * 3 / 2);
    EXPECT_EQ(static_cast<uint8_t>(first_picture->data().first[0]), 16) << "black";
    EXPECT_EQ(packets_of(msgs, "eg.a").front()->data().second, 1024u * 2 * 2);
    // The next burst follows half a second later and carries on the timelines.
    ASSERT_TRUE(run_loop_until([&] { return on.h.emitted.messages().size() >= 38 + 12 + 22; }));
    auto const all = on.h.emitted.messages();
    auto const next = std::vector(all.begin() + 38, all.begin() + 72);
    EXPECT_EQ(dts_of(next, "eg.v"), ticks(46800, 86400, 3600));
    EXPECT_EQ(dts_of(next, "eg.a").front(), 45975);
    EXPECT_EQ(dts_of(next, "eg.a").back(), 89861);
}

TEST(Evergreen, TheRealInputTakesOverOnTheSourcesTimeline) {
    OnAir on;
    auto const v = input_video("in.v");
    auto const a = input_audio("in.a", {1, 1000});
    auto const big = input_video("big", 1280, 720);
    on.h.feed(v);
    on.h.feed(a);
    on.h.feed(big);
    on.h.feed(make_packet(big, 0));
    auto const first = make_packet(v, 1000, 24, true, 3600);
    on.h.feed(first);
    // 1000 ms in 1/1000 is 90000 ticks of the output: the offset fixed by the video holds.
    on.h.feed(make_packet(a, 1000, 4096, false, 20));
    on.h.feed(make_packet(v, AV_NOPTS_VALUE));
    auto const out = on.later(3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->dts(), 46800);
    EXPECT_EQ(out[0]->stream()->name(), "eg.v");
    EXPECT_EQ(out[0]->pts_offset(), 3600);
    EXPECT_EQ(out[0]->data(), first->data());
    EXPECT_EQ(out[1]->dts(), 46800 - 1000 + 90000);
    EXPECT_EQ(out[1]->stream()->name(), "eg.a");
    EXPECT_EQ(out[1]->pts_offset(), 1800);
    EXPECT_EQ(out[2]->dts(), AV_NOPTS_VALUE) << "a missing timestamp stays missing";
    // Generation has stopped for good.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(packets_of(on.h.emitted.messages()).size(), 13u + 22 + 3);
}

// Once the real input takes over, whether the source gave nothing is told by its reader:
// a FillGap behind asks the channel of what it gets, and Evergreen's own door, where a
// stalled pipeline looks like silence, must not stand for the source. While the substitute
// is on the air, the channel keeps no record (the substitute is its own source).
TEST(Evergreen, TheChannelTellsTheRealInputsArrivalOnceItTakesOver) {
    OnAir on;
    auto const channel = of_type<cmd::Channel>(on.h.emitted.messages()).front();
    EXPECT_FALSE(channel->arrival()) << "the substitute on the air";
    auto const arrival = std::make_shared<tl::SourceArrival>();
    boost::intrusive_ptr<cmd::StreamInfo const> const v(
        new cmd::VideoStreamInfoImpl(new cmd::ChannelImpl("live", arrival), "in.v", "", 0, {1, 90000}, "", 16, 8,
                                     {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
    on.h.feed(v);
    ASSERT_TRUE(handled_all(on.h));
    EXPECT_FALSE(channel->arrival()) << "described, not yet taken over";
    on.h.feed(make_packet(v, 0));
    auto const out = on.later(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->stream()->channel(), channel);
    EXPECT_EQ(channel->arrival(), arrival);
    // A stream of an input that keeps no record, accepted later: nothing tells for both.
    on.h.feed(input_audio("in.a"));
    ASSERT_TRUE(handled_all(on.h));
    EXPECT_FALSE(channel->arrival());
}

TEST(Evergreen, AStreamWhoseFormatChangesIsNoLongerCarried) {
    OnAir on;
    auto const v = input_video("in.v");
    on.h.feed(v);
    on.h.feed(make_packet(v, 0));
    on.h.feed(input_video("in.v", 32, 16));
    on.h.feed(make_packet(v, 3600));
    // A new description object: the filter sees each message once.
    on.h.feed(input_video("in.v"));
    on.h.feed(make_packet(v, 7200));
    auto const out = on.later(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->dts(), 46800);
    EXPECT_EQ(out[1]->dts(), 46800 + 7200);
}

TEST(Evergreen, RealInputBeforeTheStartPassesUnshiftedAfterTheOutputsDescriptions) {
    auto s = small();
    s.start_ms = 600000;
    FilterHarness<tl::Evergreen> h(s);
    h.filter->set_name("eg");
    h.feed(new cmd::StartAll);
    auto const a = input_audio("in.a", {1, 1000});
    h.feed(a);
    h.feed(make_packet(a, 40, 4096));
    ASSERT_TRUE(h.emitted.wait_for(4));
    auto const msgs = h.emitted.messages();
    EXPECT_TRUE(dynamic_cast<cmd::Channel const*>(msgs[0].get()));
    EXPECT_EQ(dts_list(msgs), std::vector<cmd::ts_type>{3600});
}

TEST(Evergreen, FormatsAndRatesAreChecked) {
    struct Case {
        char const* params;
        bool builds;
    } const cases[] = {
        {"", true},
        {"fps 30000/1001\n sar 16:9\n time_base 1:1000", true},
        {"pix_fmt nonsense", false},
        {"sample_fmt nonsense", false},
        {"channel_layout nonsense", false},
        {"fps 25/", false},
        {"sar \"\"", false},
        {"time_base 1/0", false},
        {"width x", false},
        {"nb_samples 0", false},
    };
    for (auto const& c : cases) {
        if (c.builds)
            EXPECT_TRUE(tl::flowassembler::create_Evergreen(ModuleParams(c.params).ctx)) << c.params;
        else
            EXPECT_ANY_THROW(tl::flowassembler::create_Evergreen(ModuleParams(c.params).ctx)) << c.params;
    }
}

}  // namespace
