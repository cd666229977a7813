/*
 * Sends stereo packets of uneven length into the shaper and checks that they leave as packets of a
 * fixed number of samples. Samples wait in a queue until a whole packet is there, and timestamps
 * are derived from the samples counted since the queue began. A packet that already has the right
 * length skips an empty queue, and a jump in the input timestamps discards what is queued. Shaping
 * announces the input stream in its constructor, so the tests start with packets.
 */
#include "tessaline/audioshaper.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioShaper;

struct Shaping {
    // Tests that leave tb at its default count timestamps in samples, so 1024 samples advance them
    // by 1024.
    explicit Shaping(int nb_samples = 1024, int rate = 48000, cmd::timebase_type tb = {0, 1})
        : Shaping(boost::make_shared<AudioShaper>(nb_samples), rate, tb) {}
    Shaping(boost::shared_ptr<AudioShaper> f, int rate = 48000, cmd::timebase_type tb = {0, 1})
        : filter(std::move(f)), audio(make_pcm(channel, "audio", AV_SAMPLE_FMT_S16, 2, rate, tb)) {
        filter->set_name("shaper");
        // Must come before feed(audio), or the output stream's announcement would have no
        // receiver.
        emitted.connect_to(*filter);
        feed(audio);
    }

    void feed(MessagePtr const& m) { filter->process(m); }

    // A stereo packet of count frames whose left samples count on from first.
    void send(cmd::ts_type dts, int count, int first = 0) {
        std::vector<int16_t> s;
        for (int i = 0; i < count; ++i)
            s.insert(s.end(), {static_cast<int16_t>(first + i), 0});
        feed(pcm_packet(audio, s, dts));
    }

    boost::shared_ptr<AudioShaper> filter;
    Emitted emitted;
    // Stays declared before audio: members are initialised in this order, and audio is built from
    // channel.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    AudioPtr audio;
};

TEST(AudioShaper, ReframesIntoWholePacketsOnAnExactClock) {
    struct Case {
        int rate;
        cmd::timebase_type tb;
        cmd::ts_type (*input_dts)(int);
        std::vector<cmd::ts_type> out;
    } const cases[] = {
        {48000, {1, 48000}, [](int k) -> cmd::ts_type { return k * 1152; }, {0, 1024, 2048, 3072, 4096, 5120}},
        // 1152 samples last 115200/49 ticks, 1024 samples 102400/49.
        {44100, {1, 90000}, [](int k) -> cmd::ts_type { return k * 115200 / 49; }, {0, 2089, 4179, 6269, 8359, 10448}},
    };
    for (auto const& c : cases) {
        Shaping s(1024, c.rate, c.tb);
        for (int k = 0; k < 6; ++k)
            s.send(c.input_dts(k), 1152, k * 1152);
        ASSERT_TRUE(handled_all(s));
        auto const out = packets(s.emitted);
        ASSERT_EQ(out.size(), c.out.size()) << c.rate;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i]->dts(), c.out[i]) << c.rate << " packet " << i;
            EXPECT_EQ(out[i]->stream()->name(), "shaper");
            auto const samples = samples_of<int16_t>(*out[i]);
            ASSERT_EQ(samples.size(), 2048u);
            // No sample is lost or doubled across the cuts.
            EXPECT_EQ(samples[0], static_cast<int16_t>(i * 1024));
            // Left and right alternate, so index 2046 is the left sample of frame 1023, the last
            // one.
            EXPECT_EQ(samples[2046], static_cast<int16_t>(i * 1024 + 1023));
        }
    }
}

TEST(AudioShaper, AFullPacketWithNothingQueuedPassesWithoutACopy) {
    Shaping s;
    s.send(0, 1024);
    s.send(1024, 1000);  // queued: 1000
    s.send(2024, 1024);  // queued behind them, not passed
    ASSERT_TRUE(handled_all(s));
    auto const out = packets(s.emitted);
    ASSERT_EQ(out.size(), 2u);
    // The delegate type marks a packet passed on without a copy; it shows the new stream while the
    // samples stay where they were.
    EXPECT_TRUE(dynamic_cast<tl::AudioShaperPktDelegate const*>(out[0].get()));
    EXPECT_EQ(out[0]->dts(), 0);
    EXPECT_EQ(out[0]->stream()->name(), "shaper");
    EXPECT_FALSE(dynamic_cast<tl::AudioShaperPktDelegate const*>(out[1].get()));
    // The 1000 queued samples and the first 24 of the next packet form this one, starting at 1024;
    // the other 1000 wait.
    EXPECT_EQ(out[1]->dts(), 1024);
    EXPECT_EQ(out[1]->data().second, 4096u);
}

TEST(AudioShaper, AGapOfMoreThanFiveMillisecondsRestartsTheQueue) {
    struct Case {
        cmd::ts_type gap;
        bool reset;
    } const cases[] = {{450, false}, {451, true}, {-451, true}};
    for (auto const& c : cases) {
        LogCapture log;
        LogLevel info("audioshaper", 2);
        Shaping s(1024, 44100, {1, 90000});
        s.send(0, 1000);  // 1000 samples end at 2040.8 ticks
        cmd::ts_type const next = 2040 + c.gap;
        s.send(next, 1000);
        ASSERT_TRUE(handled_all(s));
        auto const out = packets(s.emitted);
        if (c.reset) {
            // After a reset only the second 1000 samples are queued, too few for a packet. Without
            // one, 2000 are there and the first packet leaves at 0.
            EXPECT_TRUE(out.empty()) << c.gap;
            EXPECT_TRUE(log.contains("Delta " + std::to_string(std::abs(c.gap)) + ", reset audio queue")) << c.gap;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.gap;
            EXPECT_EQ(out[0]->dts(), 0);
        }
    }
}

TEST(AudioShaper, AnnouncesItsStreamOnceAndPassesOnlyTimeSyncs) {
    Shaping s;
    auto const other = make_pcm(s.channel, "other", AV_SAMPLE_FMT_S16, 2, 48000);
    s.feed(s.audio);
    // 2048 values are 1024 stereo frames, a length that would pass at once if the stream were the
    // shaper's own.
    s.feed(pcm_packet(other, std::vector<int16_t>(2048), 0));
    auto const sync = new cmd::TimeSync(s.channel, 0, 0, std::nullopt);
    s.feed(sync);
    s.feed(new cmd::EndOfStream(s.audio.get()));
    ASSERT_TRUE(handled_all(s));
    auto const msgs = s.emitted.messages();
    // The channel was never fed: the shaper sends it itself ahead of its description. The repeated
    // description, the foreign packet and the end of the stream leave no trace.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], s.channel);
    auto const* out = dynamic_cast<cmd::AudioStreamInfo const*>(msgs[1].get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name(), "shaper");
    EXPECT_EQ(out->freq(), 48000u);
    EXPECT_EQ(msgs[2].get(), sync);
}

TEST(AudioShaper, FactoryReadsThePacketLength) {
    auto const shaper = [](std::string const& info) { return module_of<AudioShaper>(fa::create_AudioShaper, info); };
    Shaping s(shaper("nb_samples 512"));
    s.send(0, 1024);
    ASSERT_TRUE(handled_all(s));
    EXPECT_EQ(dts_of(s.emitted, "shaper"), (std::vector<cmd::ts_type>{0, 512}));
    // Trailing characters count as an error too, so "512x" is not read as 512.
    for (char const* bad : {"nb_samples 512x", "nb_samples 0", "nb_samples -4"})
        EXPECT_THROW(shaper(bad), fa::BadKey) << bad;
}

}  // namespace
}  // namespace tessaline_test
