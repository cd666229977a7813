#include "tessaline/syncstreams.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

using SyncHarness = FilterHarness<tl::SyncStreams>;

// A filter with a video and an audio stream (both in 1/90000) and a subtitle stream
// announced; what it emits is read after a marker has passed it, so everything fed
// before was handled.
struct Synced {
    explicit Synced(bool on) : h(on) {
        h.filter->set_name("sync");
        for (auto const* si : {v.get(), a.get(), s.get()})
            h.feed(si);
    }

    // (stream name, dts) of every packet emitted so far, once the marker is through.
    std::vector<std::pair<std::string, cmd::ts_type>> out() {
        std::vector<std::pair<std::string, cmd::ts_type>> got;
        for (auto const& p : packets_of(settled(h)))
            got.emplace_back(p->stream()->name(), p->dts());
        return got;
    }

    SyncHarness h;
    boost::intrusive_ptr<cmd::StreamInfo const> v = raw_video_stream("v");
    boost::intrusive_ptr<cmd::StreamInfo const> a = raw_audio_stream("a");
    boost::intrusive_ptr<cmd::StreamInfo const> s =
        new cmd::SubtitleStreamInfoImpl(make_channel(), "s", "ass", 0, {1, 90000}, 0, 0, "", "", {}, nullptr);
};

using Out = std::vector<std::pair<std::string, cmd::ts_type>>;

TEST(SyncStreams, SwitchedOffEverythingPassesAtOnce) {
    Synced x(false);
    x.h.feed(make_packet(x.a, 100));
    x.h.feed(make_packet(x.s, 50));
    x.h.feed(make_packet(x.v, 90));
    EXPECT_EQ(x.out(), (Out{{"a", 100}, {"s", 50}, {"v", 90}}));
    EXPECT_EQ(module_request(x.h.filter, "state").body, "off");
}

TEST(SyncStreams, OutputBeginsWithVideoAndStreamsLeaveInCommonWindows) {
    Synced x(true);
    for (cmd::ts_type t : {100, 200, 300})
        x.h.feed(make_packet(x.a, t));
    x.h.feed(make_packet(x.s, 260));
    // Without timestamp a packet is not held.
    auto const untimed = make_packet(x.a, AV_NOPTS_VALUE);
    x.h.feed(untimed);
    x.h.feed(make_packet(x.v, 250));
    // Audio older than the first video is dropped; the rest waits for the video to reach it.
    EXPECT_EQ(x.out(), (Out{{"a", AV_NOPTS_VALUE}}));
    x.h.feed(make_packet(x.v, 350));
    auto out = x.out();
    std::sort(out.begin() + 1, out.end());
    EXPECT_EQ(out, (Out{{"a", AV_NOPTS_VALUE}, {"a", 300}, {"s", 260}, {"v", 250}}));
}

TEST(SyncStreams, SwitchingOffFlushesWhatIsHeldAndTheEndOfAllStreamsToo) {
    {
        Synced x(true);
        x.h.feed(make_packet(x.a, 100));
        EXPECT_EQ(x.out(), Out{});
        auto const off = module_request(x.h.filter, "off");
        EXPECT_EQ(off.status, 200);
        EXPECT_EQ(off.body, "off");
        EXPECT_EQ(x.out(), (Out{{"a", 100}})) << "audio held before any video is not lost";
        EXPECT_EQ(module_request(x.h.filter, "on").body, "on");
        EXPECT_EQ(module_request(x.h.filter, "state").body, "on");
    }
    {
        Synced x(true);
        x.h.feed(make_packet(x.v, 100));
        x.h.feed(make_packet(x.v, 200));
        x.h.feed(make_packet(x.s, 150));
        x.h.feed(new cmd::EndOfStream(x.v.get()));
        EXPECT_EQ(x.out(), Out{});
        x.h.feed(new cmd::EndOfStream(x.a.get()));
        auto out = x.out();
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, (Out{{"s", 150}, {"v", 100}, {"v", 200}}));
        auto const msgs = x.h.emitted.messages();
        auto const last_packet = std::find_if(msgs.rbegin(), msgs.rend(), [](MessagePtr const& m) {
            return dynamic_cast<cmd::MediaPacket const*>(m.get());
        });
        auto const last_end = std::find_if(msgs.rbegin(), msgs.rend(), [](MessagePtr const& m) {
            return dynamic_cast<cmd::EndOfStream const*>(m.get());
        });
        EXPECT_LT(last_end, last_packet) << "the end leaves after the flushed packets";
    }
}

// "off" answers at once while the filter waits to pass a packet into a full queue, and
// what it held still leaves in order, before what comes after the switch.
TEST(SyncStreams, SwitchingOffNeverWaitsForTheFilter) {
    Synced x(true);
    auto sink = boost::make_shared<SlowSink>();
    sink->set_queue_bytes(1);
    x.h.filter->connect(sink);
    x.h.feed(make_packet(x.v, 100));
    for (cmd::ts_type t : {110, 120, 130, 140})
        x.h.feed(make_packet(x.a, t));
    x.h.feed(make_packet(x.v, 200));
    x.h.feed(make_packet(x.v, 300));
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    ReleaseLater release(*sink, std::chrono::seconds(3));
    HttpReply off;
    EXPECT_LT(time_of([&] { off = module_request(x.h.filter, "off"); }), std::chrono::seconds(1));
    EXPECT_EQ(off.body, "off");
    x.h.feed(make_packet(x.a, 400));
    release.now();
    auto const out = x.out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (std::pair<std::string, cmd::ts_type>{"a", 400}));
    EXPECT_EQ(out.size(), 8u);
}

TEST(SyncStreams, AudioWithoutVideoIsHeldOnlyUpToTheBudget) {
    Synced x(true);
    // Four times the budget: four packets of 4000 bytes.
    x.h.filter->set_queue_bytes(4000 + tl::MessageBase::small_message_bytes);
    for (cmd::ts_type t = 1; t <= 10; ++t)
        x.h.feed(make_packet(x.a, t * 1920, 4000));
    EXPECT_EQ(x.out(), Out{});
    module_request(x.h.filter, "off");
    EXPECT_EQ(x.out(), (Out{{"a", 7 * 1920}, {"a", 8 * 1920}, {"a", 9 * 1920}, {"a", 10 * 1920}}))
        << "the oldest held audio is dropped";
}

TEST(SyncStreams, OtherRequestsGetTheBaseAnswer) {
    Synced x(false);
    EXPECT_EQ(module_request(x.h.filter, "ON").status, 404);
    EXPECT_EQ(module_request(x.h.filter, "on", "POST").status, 404);
    EXPECT_EQ(module_request(x.h.filter, "state/more").status, 404);
    EXPECT_FALSE(x.h.filter->is_on());
}

TEST(SyncStreams, TheFactoryReadsTheStateAsABoolean) {
    struct Case {
        char const* params;
        bool on;
    } const cases[] = {{"", false},       {"state on", true},   {"state ENABLED", true},
                       {"state 1", true}, {"state off", false}, {"state no", false}};
    for (auto const& c : cases) {
        auto const f = tl::flowassembler::create_SyncStreams(ModuleParams(c.params).ctx);
        EXPECT_EQ(boost::dynamic_pointer_cast<tl::SyncStreams>(f)->is_on(), c.on) << c.params;
    }
}

}  // namespace
