/*
 * Feeds PCM packets to the analyser and reads its verdict back as text over HTTP. The status
 * request is made only once the packets fed have been handled, so the figures include them. The
 * sound itself is not passed on: the one message the tests expect out is the end of the analyser's
 * own stream.
 */
#include "tessaline/audioanalyse.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioAnalyse;

struct Analysing : FilterHarness<AudioAnalyse> {
    // The name becomes part of the path that status() asks for.
    Analysing() { filter->set_name("analyse"); }

    void send(std::vector<int16_t> const& samples) { feed(pcm_packet(audio, samples, 0)); }

    std::string status() {
        EXPECT_TRUE(handled_all(*this));
        return body_of(http(*this, "GET", "/module/analyse/status"));
    }

    // Members are initialised in the order of declaration, so the channel has to stand before the
    // stream made from it.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    AudioPtr audio = make_pcm(channel, "audio", AV_SAMPLE_FMT_S16, 2, 48000);
};

std::vector<int16_t> alternating(int16_t value, size_t count) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = i % 2 ? static_cast<int16_t>(-value) : value;
    return s;
}

TEST(AudioAnalyse, ClassifiesThePacketsByTheirLagThreeCorrelation) {
    // For 1 to 8 the products three samples apart are 4 + 10 + 18 + 28 + 40 = 100 over five pairs,
    // divided by the variance 5.25. Constant samples have no variance and three samples form no
    // pair, so both read 0. The cases marked silence are those whose samples add up to zero, which
    // includes the loud alternating one.
    struct Case {
        std::vector<int16_t> samples;
        char const* status;
    } const cases[] = {
        // Raw products: 100 / (5 * 5.25).
        {{1, 2, 3, 4, 5, 6, 7, 8}, "autocorrelation=3.809524 status=NORMAL AUDIO"},
        {alternating(1000, 64), "autocorrelation=-1.000000 status=WHITE NOISE silence "},
        {std::vector<int16_t>(64, 0), "autocorrelation=0.000000 status=WHITE NOISE silence "},
        {std::vector<int16_t>(64, 1000), "autocorrelation=0.000000 status=WHITE NOISE"},
        {{5, 6, 7}, "autocorrelation=0.000000 status=WHITE NOISE"},
        {{}, "autocorrelation=0.000000 status=WHITE NOISE silence "},
    };
    for (auto const& c : cases) {
        Analysing a;
        EXPECT_EQ(a.status(), "");
        a.send(c.samples);
        EXPECT_EQ(a.status(), c.status);
    }
}

TEST(AudioAnalyse, AveragesTheLastHundredPackets) {
    // One packet alone reads the full 3.809524, not a hundredth of it. After a hundred, each
    // silent packet pushes out a correlated one: 99 left give about 3.7714, one left gives
    // 0.038095.
    struct Case {
        int correlated;  // packets of 1..8 first
        int silent;      // then packets of zeros
        char const* status;
    } const cases[] = {
        // The running sum reads "normal" from the first packet on.
        {1, 0, "autocorrelation=3.809524 status=NORMAL AUDIO"},
        {100, 0, "autocorrelation=3.809524 status=NORMAL AUDIO"},
        {100, 1, "autocorrelation=3.771428 status=NORMAL AUDIO silence "},
        {100, 99, "autocorrelation=0.038095 status=WHITE NOISE silence "},
    };
    for (auto const& c : cases) {
        Analysing a;
        for (int i = 0; i < c.correlated; ++i)
            a.send({1, 2, 3, 4, 5, 6, 7, 8});
        for (int i = 0; i < c.silent; ++i)
            a.send(std::vector<int16_t>(8, 0));
        EXPECT_EQ(a.status(), c.status) << c.correlated << " " << c.silent;
    }
}

TEST(AudioAnalyse, EmitsOnlyTheEndOfItsOwnStream) {
    Analysing a;
    a.feed(a.channel);
    a.feed(a.audio);
    a.send({1, 2, 3, 4});
    // The end of a stream that is not being analysed must bring out nothing.
    a.feed(new cmd::EndOfStream(make_pcm(a.channel, "other", AV_SAMPLE_FMT_S16, 2, 48000).get()));
    a.feed(new cmd::EndOfStream(a.audio.get()));
    ASSERT_TRUE(handled_all(a));
    auto const msgs = a.emitted.messages();
    ASSERT_EQ(msgs.size(), 1u);
    auto const* eos = dynamic_cast<cmd::EndOfStream const*>(msgs[0].get());
    ASSERT_NE(eos, nullptr);
    auto const* si = dynamic_cast<cmd::AudioStreamInfo const*>(eos->stream().get());
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->name(), "analyse");
    // The description does not follow the 48000 Hz stereo source: it is mono at 44100 Hz, and its
    // bitrate counts bytes, 44100 * 1 * 2 = 88200.
    EXPECT_EQ(si->freq(), 44100u);
    EXPECT_EQ(si->nchan(), 1u);
    EXPECT_EQ(si->sample_fmt(), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(si->bitrate(), 88200u);
    EXPECT_EQ(si->channel(), a.channel);
}

TEST(AudioAnalyse, OtherSampleFormatsAreNotMeasured) {
    LogCapture log;
    Analysing a;
    auto const flt = make_pcm(a.channel, "audio", AV_SAMPLE_FMT_FLT, 1, 48000);
    a.feed(pcm_packet(flt, std::vector<float>(64, 0.5f), 0));
    // The status stays as empty as before the first packet.
    EXPECT_EQ(a.status(), "");
    EXPECT_TRUE(log.contains("is not packed s16 PCM (flt)"));
    EXPECT_EQ(http(a, "GET", "/module/analyse/other").rfind("HTTP/1.1 404 Not found", 0), 0u);
}

}  // namespace
}  // namespace tessaline_test
