/*
 * Runs blocks of sound through the audio filter and checks the filter line it composes, the
 * description it gives its output, and the samples. Options are set first, since the chain is
 * built from them and from the source's format when the first packet arrives. Output then follows
 * as channel, stream description and packets, all collected by the harness. The later tests cover
 * what ends a chain: the end of the source, or a change of its format.
 */
#include "tessaline/audiofilters.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "tessaline/imageresamplercontext.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioFilters;
using Options = std::vector<std::pair<std::string, std::string>>;

// The defaults are packed 16-bit stereo at 48000 Hz with one tick per sample, so a dts counts
// samples. The test cases override the leading fields and leave the rest.
struct Pcm {
    AVSampleFormat fmt = AV_SAMPLE_FMT_S16;
    uint64_t layout = 0x3;
    uint32_t rate = 48000;
    cmd::timebase_type tb{1, 48000};
};

// The default argument makes a new channel at each call, so streams meant to belong together have
// to be given the same one.
boost::intrusive_ptr<cmd::AudioStreamInfo const> pcm_stream(
    Pcm const& p, std::string const& name = "sound", boost::intrusive_ptr<cmd::Channel const> c = make_channel()) {
    return new cmd::AudioStreamInfoImpl(std::move(c), name, "", 0, p.tb, "", p.rate, cmd::AudioLayout(p.layout), p.fmt,
                                        {}, nullptr);
}

// A block of count signed 16-bit interleaved samples; channel c of sample i holds
// value(i, c).
template <class Value>
boost::intrusive_ptr<cmd::MediaPacketImpl> s16_block(boost::intrusive_ptr<cmd::AudioStreamInfo const> const& s,
                                                     cmd::ts_type dts, int count, Value value) {
    // The stream must be of packed 16-bit samples, as the size and the writes below assume two
    // bytes each. For 1024 stereo samples that is 4096 bytes, and channel 1 of sample 5 lands at
    // index 11.
    int const channels = static_cast<int>(s->nchan());
    auto pkt = make_packet(s, dts, size_t(count) * channels * 2, true);
    auto* samples = reinterpret_cast<int16_t*>(pkt->data_storage());
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = value(i, c);
    return pkt;
}

auto constant(int16_t v) {
    return [v](int, int) { return v; };
}

struct Fixture {
    explicit Fixture(Options const& options) {
        h.filter->set_name("af");
        for (auto const& [key, value] : options)
            h.filter->set_option(key, value);
    }
    FilterHarness<AudioFilters> h;
};

// The line is composed from the options and the source at the first packet, in a fixed
// order of elements; a set option always adds its element.
TEST(AudioFilters, TheLineFollowsTheOptionsInItsFixedOrder) {
    struct Case {
        Pcm source;
        Options options;
        std::string logged;
    };
    // Without a sample_format the output is s16, so a planar float source gets a conversion and an
    // s16 one does not. The numbers are FFmpeg's sample formats: 1 is s16, 4 is dbl, 8 is fltp.
    // The precision of volume follows the format after conversion. A layout wins over nc, an empty
    // layout counts as not set, and stereo asked of a stereo source still adds its element.
    Case const cases[] = {
        {{}, {}, "no filtering needed"},
        {{AV_SAMPLE_FMT_FLTP}, {}, "audio filter line: aformat=sample_fmts=s16"},
        {{AV_SAMPLE_FMT_FLTP},
         {{"volume", "0.5"}},
         "audio filter line: aformat=sample_fmts=s16,volume=volume=0.5:precision=fixed"},
        {{},
         {{"layout", "stereo"}, {"samplerate", "44100"}, {"volume", "0.5"}},
         "audio filter line: aresample=44100,aformat=channel_layouts=stereo,volume=volume=0.5:precision=fixed"},
        {{}, {{"layout", "mono"}, {"nc", "6"}}, "audio filter line: aformat=channel_layouts=mono"},
        {{}, {{"nc", "1"}}, "audio filter line: aformat=channel_layouts=mono"},
        {{}, {{"pan", "c0=c1|c1=c0"}}, "audio filter line: pan=stereo|c0=c1|c1=c0"},
        {{}, {{"sample_format", "1"}}, "no filtering needed"},
        {{},
         {{"sample_format", "8"}, {"volume", "2"}},
         "audio filter line: aformat=sample_fmts=fltp,volume=volume=2:precision=float"},
        {{AV_SAMPLE_FMT_DBL},
         {{"sample_format", "4"}, {"volume", "2"}},
         "audio filter line: volume=volume=2:precision=double"},
        {{AV_SAMPLE_FMT_S16, 0xffff}, {{"layout", "sdi16"}}, "audio filter line: aformat=channel_layouts=0xffff"},
        {{}, {{"filter", "anull"}, {"layout", ""}}, "audio filter line: anull"},
    };
    for (auto const& c : cases) {
        std::string label;
        for (auto const& [key, value] : c.options)
            label += key + "=" + value + " ";
        SCOPED_TRACE(label);
        LogCapture log;
        // The line is logged at INFO, so the level is lowered for this packet and put back
        // afterwards. The wait between the two matters, because the line has to be logged before
        // the level goes up again.
        utility::logger::adjust_category("audiofilters", utility::logger::INFO);
        Fixture f(c.options);
        auto const s = pcm_stream(c.source);
        // The size is that of 1024 samples in the source's own format, 4096 bytes for s16 stereo
        // and 16384 for dbl; the contents play no part.
        f.h.feed(make_packet(s, 0, 1024 * s->nchan() * s->ssize(), true));
        EXPECT_TRUE(f.h.emitted.wait_for(2));
        utility::logger::adjust_category("audiofilters", utility::logger::WARNING);
        // The newline pins the end of the line, so a chain with an unexpected further element does
        // not match.
        EXPECT_TRUE(log.contains(c.logged + "\n")) << log.text();
    }
}

TEST(AudioFilters, WithNothingToDoPacketsPassRelabelled) {
    Fixture f({});
    auto const channel = make_channel();
    auto const s = pcm_stream({}, "sound", channel);
    auto const block = s16_block(s, 960, 480, constant(7));
    f.h.feed(block);
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet"));
    auto const messages = f.h.emitted.messages();
    // The stream description is the message that kinds() calls Other.
    EXPECT_EQ(kinds(messages), (std::vector<std::string>{"Channel", "Other", "Packet"}));
    EXPECT_EQ(messages[0], channel);
    auto const out = only<cmd::AudioStreamInfo>(messages).at(0);
    EXPECT_EQ(out->name(), "af");
    EXPECT_EQ(out->freq(), 48000u);
    EXPECT_EQ(out->sample_fmt(), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(out->layout().mask(), 0x3u);
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 48000));
    EXPECT_EQ(out->bitrate(), 48000u * 2 * 2);
    auto const pkt = only<cmd::MediaPacket>(messages).at(0);
    // The packet is a wrapper with the new stream on it, and the equal data pointer below shows
    // that the samples were not copied.
    EXPECT_NE(dynamic_cast<tl::details::DelegatePacket const*>(pkt.get()), nullptr);
    EXPECT_EQ(pkt->stream(), out);
    EXPECT_EQ(pkt->dts(), 960);
    EXPECT_EQ(pkt->data().first, block->data().first);
}

TEST(AudioFilters, HalfTheVolumeHalvesEverySample) {
    Fixture f(Options{{"volume", "0.5"}});
    auto const s = pcm_stream({});
    // The samples are even, 2 * i and -2 * i, so halving them is exact and the comparison needs no
    // tolerance.
    f.h.feed(s16_block(s, 0, 1024, [](int i, int c) { return int16_t(c ? -2 * i : 2 * i); }));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet"));
    auto const pkt = only<cmd::MediaPacket>(f.h.emitted.messages()).at(0);
    ASSERT_EQ(pkt->data().second, 1024u * 4);
    auto const* samples = reinterpret_cast<int16_t const*>(pkt->data().first);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(samples[2 * i], i) << i;
        ASSERT_EQ(samples[2 * i + 1], -i) << i;
    }
}

// A planar output packet holds the channels one after another.
TEST(AudioFilters, PlanarOutputIsWrittenChannelAfterChannel) {
    Fixture f(Options{{"sample_format", "8"}});
    auto const s = pcm_stream({});
    // Against a full scale of 32768 these become 8192 / 32768 = 0.25 and -16384 / 32768 = -0.5.
    f.h.feed(s16_block(s, 0, 1024, [](int, int c) { return int16_t(c ? -16384 : 8192); }));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet"));
    auto const out = only<cmd::AudioStreamInfo>(f.h.emitted.messages()).at(0);
    EXPECT_EQ(out->sample_fmt(), AV_SAMPLE_FMT_FLTP);
    auto const pkt = only<cmd::MediaPacket>(f.h.emitted.messages()).at(0);
    // 1024 samples of two channels at four bytes each; the second channel therefore starts at
    // index 1024.
    ASSERT_EQ(pkt->data().second, 8192u);
    auto const* samples = reinterpret_cast<float const*>(pkt->data().first);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_FLOAT_EQ(samples[i], 0.25f) << i;
        ASSERT_FLOAT_EQ(samples[1024 + i], -0.5f) << i;
    }
}

// The resampler keeps samples back; the end of the stream lets them out before it is
// passed on. Other streams' packets and ends are not the filter's.
TEST(AudioFilters, TheEndOfTheSourceDrainsTheGraph) {
    LogCapture log;
    Fixture f(Options{{"samplerate", "44100"}});
    auto const channel = make_channel();
    auto const s = pcm_stream({}, "sound", channel);
    auto const other = pcm_stream({}, "commentary", channel);
    // No packet of the sound has come yet, so this end has nothing to close and must not be passed
    // on. The count of one end below relies on that.
    f.h.feed(new cmd::EndOfStream(s.get()));
    // The pictures beside the sound go by.
    MessagePtr const picture = make_packet(make_raw_video(channel, 16, 8), 0, 192, true);
    f.h.feed(picture);
    for (int i = 0; i < 4; ++i)
        f.h.feed(s16_block(s, i * 1024, 1024, constant(100)));
    f.h.feed(s16_block(other, 0, 1024, constant(100)));
    f.h.feed(new cmd::EndOfStream(other.get()));
    f.h.feed(new cmd::EndOfStream(s.get()));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream"));
    auto messages = f.h.emitted.messages();
    ASSERT_EQ(std::count(messages.begin(), messages.end(), picture), 1);
    // The picture is a media packet too and would otherwise be counted as sound in the loop below.
    std::erase(messages, picture);
    auto const out = only<cmd::AudioStreamInfo>(messages).at(0);
    EXPECT_EQ(out->freq(), 44100u);
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 44100));
    size_t samples = 0;
    for (auto const& p : only<cmd::MediaPacket>(messages)) {
        EXPECT_EQ(p->stream(), out);
        samples += p->data().second / 4;
    }
    // Four blocks of 1024 at 48000 Hz are 4096 * 44100 / 48000 = 3763 samples in whole numbers.
    // Fewer would mean that the resampler still held some when the end went out.
    EXPECT_GE(samples, 4096u * 44100 / 48000);
    EXPECT_EQ(kind_of(messages.back()), "EndOfStream");
    EXPECT_EQ(only<cmd::EndOfStream>(messages).size(), 1u);
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), out);
    EXPECT_TRUE(log.contains("af: packets of commentary are not of the filtered stream sound, dropped"));
}

// The stream described anew at another rate and layout: the old chain lets out what it
// holds, and a new one is made from the same options under a description of its own.
TEST(AudioFilters, AStreamOfAnotherFormatMakesTheChainAgain) {
    Fixture f(Options{{"samplerate", "44100"}, {"layout", "stereo"}});
    auto const channel = make_channel();
    auto const first = pcm_stream({}, "sound", channel);
    // Mask 0x4 is the front centre channel alone, so the second format is mono. Name and channel
    // stay the same, which makes it the same stream described anew.
    auto const second = pcm_stream({AV_SAMPLE_FMT_S16, 0x4, 32000, {1, 32000}}, "sound", channel);
    for (int i = 0; i < 4; ++i)
        f.h.feed(s16_block(first, i * 1024, 1024, constant(100)));
    for (int i = 0; i < 4; ++i)
        f.h.feed(s16_block(second, 4096 * 2 / 3 + i * 1024, 1024, constant(100)));
    f.h.feed(new cmd::EndOfStream(second.get()));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream"));
    auto const messages = f.h.emitted.messages();
    auto const outs = only<cmd::AudioStreamInfo>(messages);
    ASSERT_EQ(outs.size(), 2u);
    for (auto const& out : outs) {
        EXPECT_EQ(out->freq(), 44100u);
        EXPECT_EQ(out->layout().mask(), 0x3u);
    }
    // Every block of the first chain comes before the second description.
    size_t samples = 0;
    bool second_seen = false;
    for (auto const& m : messages) {
        // The flag turns at the second description itself, so a late block of the first chain
        // would be compared with the wrong stream and fail.
        second_seen = second_seen || m == outs[1];
        if (auto const* p = dynamic_cast<cmd::MediaPacket const*>(m.get())) {
            EXPECT_EQ(p->stream(), outs[second_seen ? 1 : 0]);
            samples += p->data().second / 4;
        }
    }
    // 3763.2 samples from the first part and 5644.8 from the second make 9408; the tolerance
    // allows for rounding in the two resamplers.
    EXPECT_NEAR(static_cast<double>(samples), 4096.0 * 44100 / 48000 + 4096.0 * 44100 / 32000, 2.0);
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), outs[1]);
}

TEST(AudioFilters, OptionsThatNameNothingAreRefused) {
    struct Case {
        Options options;
        std::string error;
    };
    // Only the start of each message is compared, which leaves room for the text after the name of
    // the failing FFmpeg call. Each case has a single option, and that option labels it.
    Case const cases[] = {
        {{{"layout", "nosuchlayout"}}, "option layout: unknown channel layout \"nosuchlayout\""},
        {{{"nc", "two"}}, "option nc: \"two\" is not a number from 1 to 64"},
        {{{"samplerate", "0"}}, "option samplerate: \"0\" is not a number from 1 to 2147483647"},
        {{{"sample_format", "99"}}, "option sample_format: \"99\" is not a number from 0 to 11"},
        {{{"filter", "nosuchfilter"}}, "avfilter_graph_parse_ptr "},
    };
    auto const s = pcm_stream({});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options.front().first);
        // Setting the options happens outside the try, so a bad value is expected to be refused at
        // the first packet and not by set_option.
        Fixture f(c.options);
        try {
            // The handler is called directly so that what it throws arrives in the catch below.
            f.h.filter->handler(s16_block(s, 0, 16, constant(1)).get());
            ADD_FAILURE() << "accepted";
        } catch (std::exception const& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}

}  // namespace
}  // namespace tessaline_test
