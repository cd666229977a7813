#include "tessaline/testdrop.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

// Feeds numbered packets (dts 1, 2, ...) of a stream and a marker; the dts of the
// packets that passed, once the marker is through.
template <class F>
std::vector<cmd::ts_type> passed(FilterHarness<F>& h, boost::intrusive_ptr<cmd::StreamInfo const> const& si, int n) {
    size_t const before = h.emitted.messages().size();
    for (int i = 1; i <= n; ++i)
        h.feed(make_packet(si, i));
    auto const msgs = settled(h);
    return dts_list(std::vector(msgs.begin() + static_cast<long>(before), msgs.end()));
}

TEST(TestDrop, NamedStreamsPassAndDropInTheirRhythm) {
    struct Case {
        int rate;
        int count;
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {3, 2, {1, 2, 3, 6, 7, 8}},
        {0, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {4, 0, {1, 2, 3, 4}},
    };
    for (auto const& c : cases) {
        tl::TestDrop::Streams streams;
        streams["v"] = {c.rate, c.count};
        FilterHarness<tl::TestDrop> h(streams);
        auto const other = raw_audio_stream("a");
        EXPECT_EQ(passed(h, raw_video_stream("v"), 10), c.out) << c.rate << "/" << c.count;
        EXPECT_EQ(passed(h, other, 3), (std::vector<cmd::ts_type>{1, 2, 3})) << "streams without an entry pass";
    }
}

TEST(TestDrop, ABurstDropsItsSecondsOfVideoAfterThePeriod) {
    FilterHarness<tl::TestDrop> h(200, 1000, 0);
    auto const v = raw_video_stream("v");
    auto const s = new cmd::SubtitleStreamInfoImpl(make_channel(), "s", "", 0, {1, 90000}, 0, 0, "", "", {}, nullptr);
    // The first packet measures the burst: one second of 25 fps.
    EXPECT_EQ(passed(h, v, 1), (std::vector<cmd::ts_type>{1}));
    EXPECT_EQ(passed(h, s, 2), std::vector<cmd::ts_type>{}) << "subtitles never pass in burst mode";
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(passed(h, v, 30), (std::vector<cmd::ts_type>{26, 27, 28, 29, 30}));
}

// Video with a key frame every third packet (dts in 1/90000 s, one packet per 3600) and
// sound between, as a demuxer interleaves them: GOP 1 goes whole, with the sound of its
// span; the other video streams pass.
TEST(TestDrop, OneGopGoesWholeWithItsSound) {
    FilterHarness<tl::TestDrop> h(tl::TestDrop::Gop{1});
    auto const v = raw_video_stream("v");
    auto const other = raw_video_stream("w");
    auto const a = raw_audio_stream("a");
    for (int i = 0; i < 9; ++i) {
        h.feed(make_packet(v, i * 3600, 4, i % 3 == 0));
        h.feed(make_packet(a, i * 3600 + 1800));
        h.feed(make_packet(other, i * 3600, 4, true));
    }
    auto const passed_of = [&](auto const& stream) {
        std::vector<cmd::ts_type> out;
        for (auto const& p : packets_of(settled(h)))
            if (p->stream() == stream)
                out.push_back(p->dts() / 1800);
        return out;
    };
    EXPECT_EQ(passed_of(v), (std::vector<cmd::ts_type>{0, 2, 4, 12, 14, 16}));
    EXPECT_EQ(passed_of(a), (std::vector<cmd::ts_type>{1, 3, 5, 13, 15, 17}));
    EXPECT_EQ(passed_of(other).size(), 9u);
}

TEST(TestDrop, TheFactoryNeedsRateAndCountOfEveryStream) {
    EXPECT_TRUE(tl::flowassembler::create_TestDrop(ModuleParams("Streams { v { rate 3\n count 2 } }").ctx));
    EXPECT_TRUE(tl::flowassembler::create_TestDrop(ModuleParams("period 100\n timeout 2000").ctx));
    EXPECT_TRUE(tl::flowassembler::create_TestDrop(ModuleParams("gop 2").ctx));
    for (char const* bad :
         {"Streams { v { rate 3 } }", "Streams { v { rate x\n count 2 } }", "period 1s", "gop -1", "gop x"})
        EXPECT_THROW(tl::flowassembler::create_TestDrop(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
