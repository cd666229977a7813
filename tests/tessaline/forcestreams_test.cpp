#include "tessaline/forcestreams.hpp"

#include "continuity_helpers.hpp"
#include "tessaline/avmediapkt.hpp"

using namespace tessaline_test;

namespace {

// A coded packet, the only kind that is ever shifted.
boost::intrusive_ptr<tl::AVMediaPkt> coded(boost::intrusive_ptr<cmd::StreamInfo const> si, cmd::ts_type dts,
                                           cmd::ts_type pts_offset = 0) {
    boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
    p->_pkt.reset(av_packet_alloc());
    p->_pkt->dts = dts;
    p->_pkt->pts = dts + pts_offset;
    p->_si = std::move(si);
    return p;
}

// Video at 25 fps in 1/90000 and audio at 48000 Hz in 1/48000, announced to a filter
// that measures its start as soon as it can.
struct Forced {
    explicit Forced(bool on) : h(on, std::chrono::milliseconds(0)) {
        h.filter->set_name("force");
        h.feed(v);
        h.feed(a);
    }

    // Everything fed so far has been handled once this returns.
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> out() { return packets_of(settled(h)); }

    FilterHarness<tl::ForceStreams> h;
    boost::intrusive_ptr<cmd::StreamInfo const> v = make_video(make_channel(), "v");
    boost::intrusive_ptr<cmd::StreamInfo const> a = make_audio(make_channel(), "a");
};

TEST(ForceStreams, AudioStrayingTooOftenMovesTheShiftThatDelaysTheLaggingSide) {
    struct Case {
        char const* what;
        double audio_seconds;
        float shift;
        cmd::ts_type video_delay;  // ticks of 1/90000
        cmd::ts_type audio_delay;  // ticks of 1/48000
    } const cases[] = {
        {"audio ahead delays video by a frame", 10.5, 0.04f, 3600, 0},
        {"audio behind delays audio by 0.1 s", 9.5, -0.1f, 0, 4800},
    };
    for (auto const& c : cases) {
        Forced f(false);
        // Both streams start at 10 s: the start difference is 0.
        f.h.feed(make_packet(f.v, 900000));
        f.h.feed(make_packet(f.a, 480000));
        ASSERT_TRUE(eventually([&] { return f.h.filter->started(); })) << c.what;
        EXPECT_EQ(f.h.filter->start_diff(), 0.0f);
        auto const stray = static_cast<cmd::ts_type>(c.audio_seconds * 48000);
        for (int i = 0; i < tl::ForceStreams::max_limit; ++i)
            f.h.feed(make_packet(f.a, stray));
        f.out();
        EXPECT_EQ(f.h.filter->shift_value(), 0.0f) << c.what << ": 12000 are tolerated";
        f.h.feed(make_packet(f.a, stray));
        auto const video = coded(f.v, 990000, 7200);
        auto const audio = coded(f.a, 528000);
        auto const decoded = make_packet(f.v, 993600);
        f.h.feed(video);
        f.h.feed(audio);
        f.h.feed(decoded);
        auto const out = f.out();
        EXPECT_FLOAT_EQ(f.h.filter->shift_value(), c.shift) << c.what;
        ASSERT_GE(out.size(), 3u);
        auto const& v_out = out[out.size() - 3];
        auto const& a_out = out[out.size() - 2];
        EXPECT_EQ(v_out->dts(), 990000 + c.video_delay) << c.what;
        EXPECT_EQ(v_out->pts_offset(), 7200) << c.what;
        EXPECT_EQ(v_out->data(), video->data()) << c.what;
        EXPECT_EQ(a_out->dts(), 528000 + c.audio_delay) << c.what;
        EXPECT_EQ(out.back().get(), decoded.get()) << c.what << ": a decoded packet is never shifted";
    }
}

TEST(ForceStreams, SwitchedOnAudioAndVideoLeaveInCommonWindowsUntilSwitchedOff) {
    Forced f(true);
    f.h.feed(make_packet(f.a, 48000));
    f.h.feed(make_packet(f.a, 96000));
    EXPECT_TRUE(f.out().empty());
    f.h.feed(make_packet(f.v, 90000));
    auto out = f.out();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(tl::get_dts(out[0]), 1);
    EXPECT_EQ(tl::get_dts(out[1]), 1);
    auto const off = module_request(f.h.filter, "off");
    EXPECT_EQ(off.body, "off");
    out = f.out();
    ASSERT_EQ(out.size(), 3u) << "switching off flushes the queues";
    EXPECT_EQ(tl::get_dts(out[2]), 2);
    f.h.feed(make_packet(f.a, 960000));
    EXPECT_EQ(f.out().size(), 4u);
    EXPECT_EQ(module_request(f.h.filter, "state").body, "off");
}

// "off" answers at once while the filter waits to pass a packet into a full queue, and
// what it held still leaves before what comes after the switch.
TEST(ForceStreams, SwitchingOffNeverWaitsForTheFilter) {
    Forced f(true);
    auto sink = boost::make_shared<SlowSink>();
    sink->set_queue_bytes(1);
    f.h.filter->connect(sink);
    for (cmd::ts_type t : {48000, 96000, 144000})
        f.h.feed(make_packet(f.a, t));
    for (cmd::ts_type t : {90000, 180000, 270000})
        f.h.feed(make_packet(f.v, t));
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    ReleaseLater release(*sink, std::chrono::seconds(3));
    HttpReply off;
    EXPECT_LT(time_of([&] { off = module_request(f.h.filter, "off"); }), std::chrono::seconds(1));
    EXPECT_EQ(off.body, "off");
    f.h.feed(make_packet(f.a, 960000));
    release.now();
    auto const out = f.out();
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out.back()->dts(), 960000);
}

TEST(ForceStreams, AStreamThatSendsNothingHoldsTheOthersOnlyUpToTheBudget) {
    Forced f(true);
    f.h.filter->set_queue_bytes(4000 + tl::MessageBase::small_message_bytes);
    // Audio of 4000 bytes a packet while the video sends nothing: four times the budget,
    // four packets, stay queued; the earliest beyond them leave in time order.
    for (cmd::ts_type t = 1; t <= 10; ++t)
        f.h.feed(make_packet(f.a, t * 960, 4000));
    std::vector<cmd::ts_type> dts;
    for (auto const& p : f.out())
        dts.push_back(p->dts());
    EXPECT_EQ(dts, ticks(960, 6 * 960, 960));
    module_request(f.h.filter, "off");
    EXPECT_EQ(f.out().size(), 10u) << "nothing is lost";
}

TEST(ForceStreams, TheShiftIsSetAndReadOverHttp) {
    Forced f(false);
    f.out();
    expect_answers(f.h.filter, {
                                   {"shift/0.5", "GET", 200, "Set pts shift to 12"},
                                   {"shift/get", "POST", 200, "Current pts shift is 0.5/0"},
                                   {"shift/-0.2", "GET", 200, "Set pts shift to -5"},
                                   {"shift/get", "GET", 200, "Current pts shift is -0.2/0"},
                                   {"shift/abc", "GET", 400, nullptr},
                                   {"shift/-0.2s", "GET", 400, nullptr},
                                   {"shift/1e9", "GET", 400, nullptr},
                                   {"shift/nan", "GET", 400, nullptr},
                                   {"shift", "GET", 404, nullptr},
                                   {"on", "POST", 404, nullptr},
                                   {"state", "GET", 200, "off"},
                               });
    EXPECT_FLOAT_EQ(f.h.filter->shift_value(), -0.2f) << "a bad value changes nothing";
}

TEST(ForceStreams, AFilterWhoseStartNeverCameStopsItsThreadWhenDestroyed) {
    // Waiting for a first packet, then for a stream that never has a positive dts.
    for (bool fed : {false, true}) {
        Forced f(false);
        if (fed)
            f.h.feed(make_packet(f.v, 0));
        f.out();
        EXPECT_FALSE(f.h.filter->started());
    }
}

}  // namespace
