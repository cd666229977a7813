/*
 * Checks the filter that moves a DTMF cue to the moment its last key is heard in the audio.
 * Specifying announces an audio stream, sends packets, then feeds a cue and reads back the one the
 * filter emits. The search runs over packets already received, so the audio has to be fed before
 * the cue. Times count samples at dtmf_rate, where 50 ms are 2400.
 */
#include "tessaline/dtmfspecify.hpp"

#include <random>

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::DtmfSpecify;

struct Specifying : FilterHarness<DtmfSpecify> {
    explicit Specifying(int channels = 1, int pause_ms = 50)
        : FilterHarness<DtmfSpecify>(pause_ms),
          audio(make_pcm(channel, "audio", AV_SAMPLE_FMT_FLTP, channels, dtmf_rate)) {
        filter->set_name("specify");
        feed(audio);
    }

    // One packet: per channel, the key from sample first on (silence before it).
    void send(cmd::ts_type dts, std::vector<std::pair<char, int>> const& channels) {
        // The channels are laid one after another, planar like the stream's FLTP format. The
        // offset first counts samples within the packet and must not exceed its length.
        std::vector<float> planes;
        for (auto const& [key, first] : channels) {
            auto tone = key_tone(key, 0.4, dtmf_rate, static_cast<int>(dtmf_packet_samples));
            std::fill(tone.begin(), tone.begin() + first, 0.0f);
            planes.insert(planes.end(), tone.begin(), tone.end());
        }
        feed(pcm_packet(audio, planes, dts));
    }

    // The cue re-emitted for a DTMF cue of the sequence at time.
    boost::intrusive_ptr<cmd::DtmfCue const> refine(std::string const& seq, cmd::ts_type time) {
        feed(new cmd::DtmfCue(cues, time, true, seq));
        // A null result means that the filter did not finish or emitted no DTMF cue, so callers
        // assert on it before use.
        if (!handled_all(*this))
            return nullptr;
        auto const out = of_type<cmd::DtmfCue>(emitted.messages());
        // Emitted messages pile up, so the newest cue is the answer to this one.
        return out.empty() ? nullptr : out.back();
    }

    // Declared before audio and cues, because members are initialised in this order and both are
    // built from channel.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    AudioPtr audio;
    StreamPtr cues = new cmd::DataStreamInfoImpl(channel, "dtmf", "", 0, {1, dtmf_rate}, "", {}, nullptr);
};

TEST(DtmfSpecifyFft, MatchesTheDefiningSum) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t n : {2u, 8u, 256u}) {
        std::vector<std::complex<float>> x(n);
        for (auto& v : x)
            v = {value(random), value(random)};
        auto y = x;
        // fft() works in place, so x is kept as input for the direct sum. That sum is taken in
        // double, which keeps its own error well below the 1e-3 allowed.
        tl::details::fft(y);
        for (size_t k = 0; k < n; ++k) {
            std::complex<double> sum;
            for (size_t j = 0; j < n; ++j)
                sum += std::complex<double>(x[j]) * std::polar(1.0, -2 * std::numbers::pi * double(k * j) / double(n));
            EXPECT_NEAR(y[k].real(), sum.real(), 1e-3) << n << " " << k;
            EXPECT_NEAR(y[k].imag(), sum.imag(), 1e-3) << n << " " << k;
        }
    }
}

TEST(DtmfSpecify, MovesTheCueToWhereItsLastKeySounds) {
    struct Case {
        int channels;
        std::vector<std::pair<char, int>> keys;  // per channel: key, first sample
        cmd::ts_type time;
        char const* log;
    } const cases[] = {
        // The # starts in the second block of 256 samples: back 512, on by 50 ms.
        {1, {{'#', 256}}, 10000 - 512 + 2400, "frequencies 941 and 1477 found in left channel, shift 512"},
        {2, {{'-', 0}, {'#', 256}}, 10000 - 512 + 2400, "frequencies 941 and 1477 found in right channel, shift 512"},
        {1, {{'#', 0}}, 10000 - 256 + 2400, "found in left channel, shift 256"},
        // Another key, or none, leaves the cue where it was.
        {1, {{'5', 0}}, 777, "frequencies 941 and 1477 not found"},
        {1, {{'-', 0}}, 777, "frequencies 941 and 1477 not found"},
    };
    for (auto const& c : cases) {
        LogCapture log;
        LogLevel info("dtmfspecify", 2);
        Specifying s(c.channels);
        s.send(10000, c.keys);
        // The key searched for is the last one, #. A hit replaces 777, in the first case by 10000
        // - 512 + 2400 = 11888.
        auto const cue = s.refine("12#", 777);
        ASSERT_TRUE(cue);
        EXPECT_EQ(cue->time(), c.time) << c.log;
        EXPECT_TRUE(cue->out());
        EXPECT_EQ(cue->stream(), s.cues);
        auto const [bytes, size] = cue->raw_cue();
        EXPECT_EQ(std::string(bytes, size), "12#");
        EXPECT_TRUE(log.contains(c.log)) << c.log << "\n" << log.text();
    }
}

TEST(DtmfSpecify, SearchesOnlyTheFiveNewestPackets) {
    struct Case {
        int packets;
        // Empty when the key lies too far back and the cue keeps its time of 3. With five packets
        // the result is 5120 - 4352 + 2400 = 3168; a sixth pushes the packet with the key out of
        // the search.
        std::optional<cmd::ts_type> time;
    } const cases[] = {
        // The key opens the oldest packet: 4 newer packets (16 blocks) lie before it.
        {5, 5 * 1024 - 17 * 256 + 2400},
        {6, std::nullopt},
    };
    for (auto const& c : cases) {
        Specifying s;
        s.send(1024, {{'#', 0}});
        for (int i = 2; i <= c.packets; ++i)
            s.send(i * 1024, {{'-', 0}});
        auto const cue = s.refine("#", 3);
        ASSERT_TRUE(cue);
        EXPECT_EQ(cue->time(), c.time.value_or(3)) << c.packets;
    }
}

TEST(DtmfSpecify, ConsumesTheAudioAndPassesDataStreamsTimeSyncsAndDtmfCuesOnly) {
    Specifying s;
    s.send(0, {{'-', 0}});
    auto const sync = new cmd::TimeSync(s.channel, 0, 0, std::nullopt);
    s.feed(s.cues);
    s.feed(sync);
    s.feed(s.channel);
    s.feed(new cmd::CutCue(s.cues, 5, true));
    ASSERT_TRUE(handled_all(s));
    // The audio stream, its packet, the channel and the cut cue are absent. Pointers are compared,
    // so what passes must be the same object and not a copy.
    EXPECT_EQ(s.emitted.messages(), (std::vector<MessagePtr>{s.cues, sync}));
}

TEST(DtmfSpecify, CuesWithoutAudioOrKeyKeepTheirTime) {
    struct Case {
        bool audio;
        char const* seq;
    } const cases[] = {{false, "12#"}, {true, ""}, {true, "12x"}};
    // The cases are no audio at all, an empty sequence and a last character that is not a key. The
    // out flag has to survive as well.
    for (auto const& c : cases) {
        FilterHarness<DtmfSpecify> h(50);
        auto const cues = make_data_stream(make_channel());
        if (c.audio) {
            auto const audio = make_pcm(make_channel(), "audio", AV_SAMPLE_FMT_S16, 1, dtmf_rate);
            h.feed(audio);
            h.feed(pcm_packet(audio, std::vector<int16_t>(1024), 0));
        }
        h.feed(new cmd::DtmfCue(cues, 42, false, c.seq));
        ASSERT_TRUE(handled_all(h));
        auto const out = of_type<cmd::DtmfCue>(h.emitted.messages());
        ASSERT_EQ(out.size(), 1u) << c.seq;
        EXPECT_EQ(out[0]->time(), 42);
        EXPECT_FALSE(out[0]->out());
    }
}

TEST(DtmfSpecify, FactoryReadsThePause) {
    auto const make = [](std::string const& info) { return module_of<DtmfSpecify>(fa::create_DtmfSpecify, info); };
    Specifying s(1, 0);
    // The harness's filter is replaced, so the emitted list is renewed and connected to the new
    // one, and the audio stream is announced again before any packet.
    s.filter = make("pause_duration 100");
    s.emitted = Emitted();
    s.emitted.connect_to(*s.filter);
    s.feed(s.audio);
    s.send(10000, {{'#', 256}});
    auto const cue = s.refine("#", 0);
    ASSERT_TRUE(cue);
    // The 4800 samples are the 100 ms from the factory's key; the harness's own pause of 0 would
    // give 9488.
    EXPECT_EQ(cue->time(), 10000 - 512 + 4800);
    EXPECT_THROW(make("pause_duration 1.5"), fa::BadKey);
}

}  // namespace
}  // namespace tessaline_test
