#include "tessaline/audiogain.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioGain;

using Options = std::vector<std::pair<std::string, std::string>>;

struct Gaining {
    explicit Gaining(Options const& options = {}) : Gaining(boost::make_shared<AudioGain>(), options) {}
    Gaining(boost::shared_ptr<AudioGain> f, Options const& options) : filter(std::move(f)) {
        filter->set_name("gain");
        for (auto const& [k, v] : options)
            filter->set_option(k, v);
        emitted.connect_to(*filter);
    }

    void feed(MessagePtr const& m) { filter->process(m); }
    void send(std::vector<int16_t> const& samples, cmd::ts_type dts = 0) { feed(pcm_packet(audio, samples, dts)); }

    // The samples of the last packet out, once everything fed was handled.
    std::vector<int16_t> last() {
        EXPECT_TRUE(handled_all(*this));
        auto const out = packets(emitted);
        return out.empty() ? std::vector<int16_t>() : samples_of<int16_t>(*out.back());
    }

    // The status text, once everything fed was handled.
    std::string status() {
        EXPECT_TRUE(handled_all(*this));
        return body_of(http(*this, "GET", "/module/gain/status"));
    }

    boost::shared_ptr<AudioGain> filter;
    Emitted emitted;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    AudioPtr audio = make_pcm(channel, "audio", AV_SAMPLE_FMT_S16, 2, 48000);
};

TEST(AudioGain, LearnsThenRaisesTheMeanPeakTowardsTheTarget) {
    Gaining g(Options{{"step", "5"}});
    std::vector<int16_t> const loud(1024, 4096);
    EXPECT_EQ(g.status(), "");
    // Through the calibration the sound passes as it came, and the status says so.
    for (int i = 0; i < 5; ++i) {
        g.send(loud, i);
        EXPECT_EQ(g.last(), loud) << i;
        EXPECT_EQ(g.status(),
                  "gain=1.000000 max_value=4096.000000 max_value_average=4096.000000 volume_max=8191.750000")
            << i;
    }

    // Mean peak 4096, target 8191.75: the gain ramps from 1 to 1.99993896484375.
    double const gain = 8191.75 / 4096;
    g.send(loud, 5);
    auto const ramp = g.last();
    ASSERT_EQ(ramp.size(), 1024u);
    EXPECT_EQ(ramp[0], 4096);
    EXPECT_EQ(ramp[512], static_cast<int16_t>(4096 * (1 + 512 * (gain - 1) / 1024)));
    EXPECT_EQ(ramp[1023], static_cast<int16_t>(4096 * (1 + 1023 * (gain - 1) / 1024)));
    EXPECT_EQ(g.status(), "gain=1.999939 max_value=4096.000000 max_value_average=4096.000000 volume_max=8191.750000");

    // The next packet starts where the ramp ended.
    g.send(loud, 6);
    EXPECT_EQ(g.last(), std::vector<int16_t>(1024, static_cast<int16_t>(4096 * gain)));

    auto const msgs = g.emitted.messages();
    EXPECT_EQ(msgs[0], g.channel);
    auto const* out = dynamic_cast<cmd::AudioStreamInfo const*>(msgs[1].get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name(), "gain");
    EXPECT_EQ(out->codec(), "");
    EXPECT_EQ(out->freq(), 48000u);
    for (auto const& p : packets(g.emitted)) {
        EXPECT_EQ(p->stream().get(), out);
        EXPECT_TRUE(p->is_keyframe());
    }
}

TEST(AudioGain, NeverLowersAndLeavesNoiseAlone) {
    struct Case {
        char const* noise;
        int16_t peak;
    } const cases[] = {{"100", 99}, {"100", 9000}, {"70000", 4000}, {"0", 0}};
    for (auto const& c : cases) {
        Gaining g(Options{{"step", "1"}, {"noise", c.noise}});
        std::vector<int16_t> const samples{c.peak, static_cast<int16_t>(-c.peak / 2), 0, 0};
        for (int i = 0; i < 3; ++i)
            g.send(samples, i);
        EXPECT_EQ(g.last(), samples) << c.noise << " " << c.peak;
        EXPECT_EQ(g.status().rfind("gain=1.000000 ", 0), 0u) << c.noise << " " << c.peak;
    }
}

// A gain that would raise the peak past full scale is held where no sample reaches full
// scale: at most ceiling, one step of its format inside full scale (a step more on the
// negative side, whose full scale is a step further), in every sample format; the other
// samples get the same gain, within the format's rounding.
template <class T>
void expect_held(AVSampleFormat fmt, double full_scale, double zero, double ceiling, double step) {
    SCOPED_TRACE(av_get_sample_fmt_name(fmt));
    // Mean peak 0.6 of full scale, target twice full scale.
    Gaining g(Options{{"step", "1"}, {"limit", "2.0"}});
    auto const audio = make_pcm(g.channel, "audio", fmt, 2, 48000);
    auto const at = [&](double level) { return static_cast<T>(zero + level * full_scale); };
    std::vector<T> const in{at(0.6), at(-0.6), at(0.03), at(-0.03)};
    for (int i = 0; i < 3; ++i)
        g.feed(pcm_packet(audio, in, i));
    ASSERT_TRUE(handled_all(g));
    auto const out = packets(g.emitted);
    ASSERT_EQ(out.size(), 3u);
    for (auto const* p : {out[1].get(), out[2].get()})
        for (T s : samples_of<T>(*p))
            EXPECT_TRUE(static_cast<double>(s) - zero <= ceiling && static_cast<double>(s) - zero >= -ceiling - step)
                << static_cast<double>(s);
    auto const steady = samples_of<T>(*out[2]);
    ASSERT_EQ(steady.size(), in.size());
    double const loudest = static_cast<double>(steady[0]) - zero;
    EXPECT_GT(loudest, ceiling - 3 * step);
    double const gain = loudest / (static_cast<double>(in[0]) - zero);
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_NEAR(static_cast<double>(steady[i]) - zero, (static_cast<double>(in[i]) - zero) * gain, 2 * step) << i;
}

TEST(AudioGain, HoldsTheGainWherePeaksStayBelowFullScale) {
    expect_held<int16_t>(AV_SAMPLE_FMT_S16, 32768, 0, 32766, 1);
    expect_held<uint8_t>(AV_SAMPLE_FMT_U8, 128, 128, 126, 1);
    expect_held<int32_t>(AV_SAMPLE_FMT_S32P, 2147483648.0, 0, 2147483646.0, 65536);
    expect_held<float>(AV_SAMPLE_FMT_FLT, 1, 0, 1 - 1.0 / 32768, 1.0 / 32768);
}

// Quiet sound, a silence as long as the window, the same sound again: the mean the silence
// lowered asks for a gain far past full scale, which is held where the peak stays below it.
TEST(AudioGain, SoundReturningAfterSilenceIsNotDrivenToFullScale) {
    Gaining g(Options{{"step", "5"}});
    std::vector<int16_t> quiet(1024);
    for (size_t i = 0; i < quiet.size(); ++i)
        quiet[i] = static_cast<int16_t>(i % 2 ? -1000 : 1000);
    int dts = 0;
    for (int i = 0; i < 10; ++i)
        g.send(quiet, dts++);
    for (int i = 0; i < 5; ++i)
        g.send(std::vector<int16_t>(1024, 0), dts++);
    for (int i = 0; i < 10; ++i)
        g.send(quiet, dts++);
    ASSERT_TRUE(handled_all(g));
    int16_t loudest = 0;
    for (auto const& p : packets(g.emitted))
        for (int16_t s : samples_of<int16_t>(*p))
            loudest = std::max<int16_t>(loudest, static_cast<int16_t>(std::abs(s)));
    EXPECT_LE(loudest, 32766);
    // Still raised as far as that allows while the mean is low.
    EXPECT_GE(loudest, 32700);
}

// Two channels of two instants in fmt, each level a share of full scale: planar
// formats hold each channel's plane after the other.
template <class T>
std::vector<T> two_instants(AVSampleFormat fmt, double full_scale, double zero, double left, double right) {
    auto const at = [&](double level) { return static_cast<T>(zero + level * full_scale); };
    if (av_sample_fmt_is_planar(fmt))
        return {at(left), at(left), at(right), at(right)};
    return {at(left), at(right), at(left), at(right)};
}

// A mean peak of an eighth of full scale in fmt is raised towards half of it: the ramp
// runs over the channels of each instant in turn, then the full gain applies, and the
// packets keep their format.
template <class T>
void expect_raised(AVSampleFormat fmt, double full_scale, double zero, double tolerance) {
    SCOPED_TRACE(av_get_sample_fmt_name(fmt));
    Gaining g(Options{{"step", "1"}, {"limit", "0.5"}});
    auto const audio = make_pcm(g.channel, "audio", fmt, 2, 48000);
    auto const in = two_instants<T>(fmt, full_scale, zero, 0.125, -0.0625);
    for (int i = 0; i < 3; ++i)
        g.feed(pcm_packet(audio, in, i));
    ASSERT_TRUE(handled_all(g));
    auto const out = packets(g.emitted);
    ASSERT_EQ(out.size(), 3u);
    double const gain = 16383.5 / 4096;
    // The position of each sample in the ramp: instant by instant, channel by channel.
    size_t const planar_order[] = {0, 2, 1, 3};
    auto const ramp = samples_of<T>(*out[1]);
    auto const steady = samples_of<T>(*out[2]);
    ASSERT_EQ(ramp.size(), in.size());
    ASSERT_EQ(steady.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        size_t const k = av_sample_fmt_is_planar(fmt) ? planar_order[i] : i;
        double const level = static_cast<double>(in[i]) - zero;
        EXPECT_NEAR(ramp[i], zero + level * (1 + static_cast<double>(k) * (gain - 1) / 4), tolerance) << i;
        EXPECT_NEAR(steady[i], zero + level * gain, tolerance) << i;
    }
    auto const* described = dynamic_cast<cmd::AudioStreamInfo const*>(out[2]->stream().get());
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->sample_fmt(), fmt);
}

TEST(AudioGain, RaisesEverySampleFormatAlike) {
    expect_raised<uint8_t>(AV_SAMPLE_FMT_U8, 128, 128, 1);
    expect_raised<uint8_t>(AV_SAMPLE_FMT_U8P, 128, 128, 1);
    expect_raised<int16_t>(AV_SAMPLE_FMT_S16P, 32768, 0, 1);
    expect_raised<int32_t>(AV_SAMPLE_FMT_S32, 2147483648.0, 0, 1);
    expect_raised<int32_t>(AV_SAMPLE_FMT_S32P, 2147483648.0, 0, 1);
    expect_raised<float>(AV_SAMPLE_FMT_FLT, 1, 0, 1e-6);
    expect_raised<float>(AV_SAMPLE_FMT_FLTP, 1, 0, 1e-6);
    expect_raised<double>(AV_SAMPLE_FMT_DBLP, 1, 0, 1e-9);
}

TEST(AudioGain, OtherSampleFormatsPassUnmeasured) {
    LogCapture log;
    Gaining g;
    auto const s64 = make_pcm(g.channel, "audio", AV_SAMPLE_FMT_S64, 2, 48000);
    auto const first = pcm_packet(s64, std::vector<int64_t>(64, 1 << 20), 0);
    auto const second = pcm_packet(s64, std::vector<int64_t>(64, 1 << 20), 1);
    g.feed(first);
    g.feed(second);
    ASSERT_TRUE(handled_all(g));
    EXPECT_EQ(g.emitted.messages(), (std::vector<MessagePtr>{first, second}));
    // Logged once for the stream, not for every packet.
    char const warning[] = "is not PCM of 8, 16 or 32 bits or floating point (s64)";
    ASSERT_TRUE(log.contains(warning));
    auto const text = log.text();
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
}

TEST(AudioGain, EndsItsStreamWithTheSource) {
    Gaining g;
    g.feed(new cmd::EndOfStream(g.audio.get()));
    g.send({1, 2});
    g.feed(new cmd::EndOfStream(make_pcm(g.channel, "other", AV_SAMPLE_FMT_S16, 2, 48000).get()));
    g.feed(new cmd::EndOfStream(g.audio.get()));
    ASSERT_TRUE(handled_all(g));
    auto const ends = of_type<cmd::EndOfStream>(g.emitted.messages());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->stream()->name(), "gain");
}

TEST(AudioGain, AnswersOnlyAGetOfStatus) {
    Gaining g;
    for (auto const& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/module/gain/other"},
                                                          {"HEAD", "/module/gain/status"},
                                                          {"POST", "/module/gain/status"},
                                                          {"GET", "/module/gain/status/more"}})
        EXPECT_EQ(http(g, method, path).rfind("HTTP/1.1 404 Not found", 0), 0u) << method << " " << path;
    EXPECT_EQ(http(g, "GET", "/module/gain/status").rfind("HTTP/1.1 200 Ok", 0), 0u);
}

TEST(AudioGain, FactoryHandsOverTheOptions) {
    Gaining g(module_of<AudioGain>(fa::create_AudioGain, "options { step 1\n limit 0.5 }"), {});
    for (int i = 0; i < 3; ++i)
        g.send({4096, -4096}, i);
    EXPECT_EQ(g.status().rfind("gain=3.999878 ", 0), 0u) << g.status();
}

}  // namespace
}  // namespace tessaline_test
