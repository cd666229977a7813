/*
 * Runs float audio through the resampling filter and checks the format, sample count, level and
 * timestamps of what leaves it. ResamplerRun sets the options before the first description goes
 * in; the description then makes the filter announce one output stream, and each converted block
 * follows, preceded by a TimeSync if it has a timestamp. Later descriptions change only the input
 * side. The end of the stream must be fed before samples are counted, as the converter may still
 * hold some. The factory tests at the end need no stream: they check which option keys and values
 * are accepted.
 */
#include "tessaline/audioresampler.hpp"

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

using tl::AudioResampler;

// Each call makes a new channel and description, so a test keeps the pointer and builds its
// packets and its EndOfStream from that one. The default mask 0x3 is front left and right; ticks
// are 1/90000 s.
boost::intrusive_ptr<cmd::AudioStreamInfo const> resampler_input(uint32_t rate = 48000,
                                                                 AVSampleFormat fmt = AV_SAMPLE_FMT_FLTP,
                                                                 uint64_t mask = 0x3) {
    return new cmd::AudioStreamInfoImpl(make_channel(), "pcm", "", 0, {1, 90000}, "", rate, cmd::AudioLayout(mask), fmt,
                                        {{"language", "eng"}}, nullptr);
}

// count samples of every channel of s at dts, each sample 0.25.
boost::intrusive_ptr<cmd::MediaPacketImpl> block(boost::intrusive_ptr<cmd::AudioStreamInfo const> const& s, int count,
                                                 cmd::ts_type dts) {
    auto p = make_packet(s, dts, count * s->nchan() * s->ssize(), true);
    // With all samples equal, interleaved and planar floats are the same bytes, so one fill serves
    // both FLT and FLTP.
    auto* f = reinterpret_cast<float*>(p->data_storage());
    for (size_t i = 0; i < count * s->nchan(); ++i)
        f[i] = 0.25f;
    return p;
}

struct ResamplerRun {
    // The name given here turns up as the name of the output stream and as the prefix of the
    // filter's log lines.
    explicit ResamplerRun(std::vector<std::pair<std::string, std::string>> const& options) {
        h.filter->set_name("resampled");
        for (auto const& [k, v] : options)
            h.filter->set_option(k, v);
    }

    // Feeds the description and ten 1024-sample blocks with timestamps, then the end.
    void feed_ten(boost::intrusive_ptr<cmd::AudioStreamInfo const> const& s) {
        h.feed(s);
        // 1024 samples at 48000 Hz last 1024 * 90000 / 48000 = 1920 ticks, so the blocks join
        // without a gap. Input at another rate would need another step.
        for (int i = 0; i < 10; ++i)
            h.feed(block(s, 1024, i * 1920));
        h.feed(new cmd::EndOfStream(s.get()));
        // A failed ASSERT returns from feed_ten only, and the calling test runs on; that is why
        // callers check sizes before they index.
        ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    }

    FilterHarness<AudioResampler> h;
};

TEST(AudioResampler, DefaultsToStereoS16At44100) {
    ResamplerRun r({});
    r.feed_ten(resampler_input());
    auto const out = of_type<cmd::AudioStreamInfo>(r.h.emitted.messages());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "resampled");
    EXPECT_EQ(out[0]->freq(), 44100u);
    EXPECT_EQ(out[0]->sample_fmt(), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(out[0]->layout().mask(), 0x3u);
    // The rate is in bytes per second: 44100 samples * 2 channels * 2 bytes = 176400.
    EXPECT_EQ(out[0]->bitrate(), 176400u);
    // The output keeps the time base of the input and does not move to 1/44100.
    EXPECT_EQ(out[0]->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(out[0]->metadata().at("language"), "eng");
}

// Options to set, and the rate, sample format and channel mask the output must then have.
struct FormatCase {
    std::vector<std::pair<std::string, std::string>> options;
    uint32_t rate;
    AVSampleFormat fmt;
    uint64_t mask;
};

class Conversion : public ::testing::TestWithParam<FormatCase> {};

// Every sample of the input reaches the output, converted, each block after its TimeSync.
TEST_P(Conversion, ConvertsEverySampleWithATimeSyncBeforeEachBlock) {
    auto const& c = GetParam();
    ResamplerRun r(c.options);
    auto const in = resampler_input();
    r.feed_ten(in);
    auto const msgs = r.h.emitted.messages();
    auto const out = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->freq(), c.rate);
    EXPECT_EQ(out[0]->sample_fmt(), c.fmt);
    EXPECT_EQ(out[0]->layout().mask(), c.mask);
    // One expected mask is itself computed by AudioLayout from a name. Were that to yield 0, the
    // comparison above could agree on a wrong value.
    EXPECT_NE(c.mask, 0u);

    size_t samples = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
        auto const* p = dynamic_cast<cmd::MediaPacket const*>(msgs[i].get());
        if (!p)
            continue;
        EXPECT_EQ(p->stream(), out[0]);
        // Bytes divided by the size of one frame give samples per channel, whether the output is
        // planar or interleaved.
        samples += p->data().second / (out[0]->nchan() * out[0]->ssize());
        // Guards the msgs[i - 1] below: a packet in first place would have no TimeSync before it.
        ASSERT_GT(i, 0u);
        auto const* sync = dynamic_cast<cmd::TimeSync const*>(msgs[i - 1].get());
        ASSERT_TRUE(sync) << i;
        EXPECT_EQ(sync->start_pts(), p->dts());
        EXPECT_EQ(sync->timebase(), in->tb());
        EXPECT_EQ(sync->channel(), in->channel());
    }
    // 10240 input samples at 48000 Hz, within one sample of the converted count.
    double const expected = 10240.0 * c.rate / 48000;
    // For 44100 Hz the count is 9408 exactly, for 32000 Hz it is 6826.67, hence the tolerance of
    // one. The sum comes out right only if the converter is drained at the end of the stream.
    EXPECT_NEAR(static_cast<double>(samples), expected, 1.0);
    // The end must name the output stream, since receivers never saw the input's description.
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).back()->stream(), out[0]);
}

// "nc 1" alone gives mono on the front centre channel, mask 0x4. Beside a "layout" it has no
// effect, even when set after it: the second-last case still expects 5.1. The layout "sdi16" sets
// 16 channel bits, 0xffff.
INSTANTIATE_TEST_SUITE_P(
    Options, Conversion,
    ::testing::Values(
        FormatCase{{}, 44100, AV_SAMPLE_FMT_S16, 0x3},
        FormatCase{{{"samplerate", "32000"}, {"sampleformat", "fltp"}, {"nc", "1"}}, 32000, AV_SAMPLE_FMT_FLTP, 0x4},
        FormatCase{{{"layout", "5.1"}, {"nc", "1"}, {"samplerate", "48000"}},
                   48000,
                   AV_SAMPLE_FMT_S16,
                   cmd::AudioLayout("5.1").mask()},
        FormatCase{{{"layout", "sdi16"}, {"sampleformat", "s32"}, {"samplerate", "48000"}},
                   48000,
                   AV_SAMPLE_FMT_S32,
                   0xffff}));

TEST(AudioResampler, PlanarOutputHoldsOnePlaneAfterTheOther) {
    ResamplerRun r({{"sampleformat", "s16p"}, {"samplerate", "48000"}});
    r.feed_ten(resampler_input(48000, AV_SAMPLE_FMT_FLT, 0x3));
    auto const blocks = of_type<cmd::MediaPacket>(r.h.emitted.messages());
    ASSERT_GT(blocks.size(), 2u);
    auto const [data, size] = blocks[2]->data();
    auto const* s = reinterpret_cast<int16_t const*>(data);
    // 0.25 of full scale is 0.25 * 32768 = 8192. The size / 2 values span both planes, so a gap
    // between them or an unwritten tail would show as a value far from 8192.
    for (size_t i = 0; i < size / 2; ++i)
        ASSERT_NEAR(s[i], 8192, 2) << i;
}

TEST(AudioResampler, ALaterDescriptionOnlyRebuildsTheConverter) {
    ResamplerRun r({});
    r.h.feed(resampler_input());
    r.h.feed(resampler_input(32000));
    auto const s = resampler_input(32000);
    // Packets must belong to the description fed last, here the third. The block goes in after all
    // three, so once a packet comes out they have been handled and the count below is final for
    // them.
    r.h.feed(s);
    r.h.feed(block(s, 1024, 0));
    ASSERT_TRUE(wait_for_type<cmd::MediaPacket>(r.h.emitted));
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(r.h.emitted.messages()).size(), 1u);
}

// A source that changes rate and layout mid-stream: what the converter holds of the old
// format leaves before the new one comes in, so no sample is lost.
TEST(AudioResampler, ARateChangeLosesNoSample) {
    ResamplerRun r({{"samplerate", "44100"}, {"sampleformat", "s16"}});
    auto const first = resampler_input(48000);
    auto const second = resampler_input(32000, AV_SAMPLE_FMT_FLTP, 0x4);
    r.h.feed(first);
    for (int i = 0; i < 10; ++i)
        r.h.feed(block(first, 1024, i * 1920));
    r.h.feed(second);
    // The first ten blocks end at 10 * 1920 = 19200 ticks. At 32000 Hz, 1024 samples last 2880
    // ticks, so the second ten continue from there without a gap.
    for (int i = 0; i < 10; ++i)
        r.h.feed(block(second, 1024, 19200 + i * 2880));
    r.h.feed(new cmd::EndOfStream(second.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(r.h.emitted));
    auto const out = of_type<cmd::AudioStreamInfo>(r.h.emitted.messages());
    ASSERT_EQ(out.size(), 1u);
    size_t samples = 0;
    for (auto const& p : of_type<cmd::MediaPacket>(r.h.emitted.messages()))
        samples += p->data().second / (out[0]->nchan() * out[0]->ssize());
    // 9408 samples come from the first format and 14112 from the second, 23520 together. The
    // tolerance is one sample for each of the two converter runs.
    EXPECT_NEAR(static_cast<double>(samples), 10240.0 * 44100 / 48000 + 10240.0 * 44100 / 32000, 2.0);
}

TEST(AudioResampler, ABlockWithoutTimestampHasNoTimeSync) {
    ResamplerRun r({});
    auto const s = resampler_input();
    r.h.feed(s);
    r.h.feed(block(s, 1024, AV_NOPTS_VALUE));
    // This end belongs to a stream the filter was never given, so it must not finish the output:
    // of the two ends fed, one comes out.
    r.h.feed(new cmd::EndOfStream(make_audio(make_channel()).get()));
    r.h.feed(new cmd::EndOfStream(s.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(r.h.emitted));
    auto const msgs = r.h.emitted.messages();
    EXPECT_TRUE(of_type<cmd::TimeSync>(msgs).empty());
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).front()->dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).size(), 1u);
}

TEST(AudioResampler, AnUnknownSampleFormatEndsTheFilter) {
    AudioResampler r;
    r.set_option("sampleformat", "nosuch");
    try {
        // The handler is called directly, not through the queue, so its exception lands in this
        // test. set_option takes the bad name without complaint; the format is looked up when the
        // description arrives.
        r.handler(resampler_input().get());
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No such sample format: nosuch");
    }
}

// A description of no rate (a damaged map's) is refused with its packets; the stream goes
// on with the next usable description.
TEST(AudioResampler, ADescriptionOfNoRateWaitsForAUsableOne) {
    LogCapture log;
    ResamplerRun r({{"samplerate", "48000"}, {"sampleformat", "fltp"}});
    auto const good = resampler_input(48000);
    auto const bad = resampler_input(0, AV_SAMPLE_FMT_S16P, 0);
    r.h.feed(good);
    r.h.feed(block(good, 1024, 0));
    r.h.feed(bad);
    // The timestamp 1920 marks the packet of the refused description. It lies between 0 and 3840,
    // so its absence from the output shows that this packet was dropped while its neighbours'
    // stream went on.
    r.h.feed(block(bad, 1024, 1920));
    auto const again = resampler_input(48000);
    r.h.feed(again);
    r.h.feed(block(again, 1024, 3840));
    r.h.feed(new cmd::EndOfStream(again.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(r.h.emitted));
    EXPECT_TRUE(log.contains("resampled: the description of stream \"pcm\" cannot be used (sample rate 0)"));
    std::vector<cmd::ts_type> dts;
    for (auto const& p : of_type<cmd::MediaPacket>(r.h.emitted.messages()))
        dts.push_back(p->dts());
    // An empty list would satisfy the count below without showing anything.
    ASSERT_FALSE(dts.empty());
    EXPECT_EQ(std::count(dts.begin(), dts.end(), 1920), 0);
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(r.h.emitted.messages()).size(), 1u);
}

// 5.1 with every channel at 0.25 mixed down to stereo: FFmpeg's default coefficients add
// centre and surround at -3 dB to each front (2.41 times the level); "rematrix_maxval 1"
// scales the mix down so that full-scale channels stay at full scale.
TEST(AudioResampler, FFmpegsOptionsSetTheDownmix) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> extra;
        float sample;
    };
    // Unscaled, a front sample is 0.25 * (1 + 0.7071 + 0.7071) = 0.6036; the low-frequency channel
    // adds nothing. With a maximum of 1 the coefficients are divided by their sum, 2.414, which
    // gives 0.25 again. With centre and surround at 0 just the front remains, also 0.25.
    for (auto const& c :
         {Case{{}, 0.25f * (1 + 2 * static_cast<float>(M_SQRT1_2))}, Case{{{"rematrix_maxval", "1"}}, 0.25f},
          Case{{{"rematrix_maxval", "1"}, {"center_mix_level", "0"}, {"surround_mix_level", "0"}}, 0.25f}}) {
        // The number of extra options, 0, 1 or 3, tells the cases apart in a failure message.
        SCOPED_TRACE(c.extra.size());
        auto options = c.extra;
        options.insert(options.end(), {{"samplerate", "48000"}, {"sampleformat", "flt"}, {"layout", "stereo"}});
        ResamplerRun r(options);
        r.feed_ten(resampler_input(48000, AV_SAMPLE_FMT_FLTP, 0x3f));
        auto const blocks = of_type<cmd::MediaPacket>(r.h.emitted.messages());
        ASSERT_GT(blocks.size(), 2u);
        auto const [data, size] = blocks[2]->data();
        auto const* f = reinterpret_cast<float const*>(data);
        for (size_t i = 0; i < size / sizeof(float); ++i)
            ASSERT_NEAR(f[i], c.sample, 1e-4) << i;
    }
}

// Each option given alone: the factory makes the module, or refuses the key as wrong.
void expect_options_taken(std::vector<std::tuple<std::string, std::string, bool>> const& options) {
    for (auto const& [key, value, ok] : options) {
        // Each option gets a fresh tree, so a refused key cannot spoil the next one. The context
        // holds only a pointer to the tree, which therefore has to outlive the factory call.
        boost::property_tree::ptree params;
        params.put("options." + key, value);
        tl::flowassembler::FactoryContext ctx;
        ctx.params = &params;
        if (ok)
            EXPECT_TRUE(tl::flowassembler::create_AudioResampler(ctx)) << key << value;
        else
            EXPECT_THROW(tl::flowassembler::create_AudioResampler(ctx), tl::flowassembler::BadKey) << key << value;
    }
}

// Keys that are not the module's own are FFmpeg's resampler options: a name or a value it
// refuses is a wrong key.
TEST(AudioResamplerFactory, OtherOptionsMustBeFFmpegsResamplerOptions) {
    expect_options_taken({{"rematrix_maxval", "1", true},
                          {"center_mix_level", "0.5", true},
                          {"rematrix_maxval", "loud", false},
                          {"no_such_option", "1", false}});
}

TEST(AudioResamplerFactory, RatesMustBePositive) {
    // Zero, a negative number and text are refused for rates, on the input side as on the output
    // side.
    expect_options_taken({{"samplerate", "48000", true},
                          {"samplerate", "0", false},
                          {"samplerate", "fast", false},
                          {"in_sample_rate", "-44100", false},
                          {"nc", "2", true}});
}

}  // namespace
}  // namespace tessaline_test
