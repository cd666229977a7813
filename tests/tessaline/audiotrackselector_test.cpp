/*
 * Gives a filter multichannel raw audio and checks that two chosen channels come out as a stereo
 * stream of the same sample format. The input description sets up the output stream and tells the
 * filter how many channels there are; packets are then cut according to the current left and
 * right. That pair comes from the constructor or the factory and can be changed by HTTP commands,
 * so the command test waits until the description is handled before it asks for channels.
 */
#include "tessaline/audiotrackselector.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioTrackSelector;

struct Selecting : FilterHarness<AudioTrackSelector> {
    // The name serves both as the path of the commands, /module/sel/, and as the name of the
    // output stream.
    Selecting(int left, int right) : FilterHarness<AudioTrackSelector>(left, right) { filter->set_name("sel"); }

    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

// Bytes 0, 1, 2, ... of a packet of size bytes.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> b(size);
    // Steps of 7 give 256 different bytes before they repeat, and i / 256 shifts each following
    // run of 256 by one. Without that shift all the 4096-byte planes would hold equal bytes, and a
    // copy from the wrong plane would pass: plane 2 starts with 32, plane 7 with 112.
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return b;
}

TEST(AudioTrackSelector, CopiesTheTwoChosenChannels) {
    struct Case {
        AVSampleFormat fmt;
        int channels;
        int frames;
        int left;
        int right;
        // The expected output: runs of (offset, length) of the input bytes.
        std::vector<std::pair<size_t, size_t>> runs;
    } const cases[] = {
        {AV_SAMPLE_FMT_S16, 2, 4, 0, 1, {{0, 16}}},
        {AV_SAMPLE_FMT_S16, 16, 2, 2, 3, {{4, 4}, {36, 4}}},
        {AV_SAMPLE_FMT_S16, 16, 1, 3, 2, {{6, 2}, {4, 2}}},
        {AV_SAMPLE_FMT_FLTP, 8, 1024, 2, 3, {{8192, 8192}}},
        {AV_SAMPLE_FMT_FLTP, 8, 1024, 7, 0, {{28672, 4096}, {0, 4096}}},
    };
    for (auto const& c : cases) {
        Selecting s(c.left, c.right);
        auto const in = make_pcm(s.channel, "audio", c.fmt, c.channels, 48000);
        size_t const size = static_cast<size_t>(c.channels * c.frames * av_get_bytes_per_sample(c.fmt));
        auto const bytes = counting(size);
        s.feed(in);
        s.feed(pcm_packet(in, bytes, 777));
        ASSERT_TRUE(handled_all(s));
        auto const out = packets(s.emitted);
        ASSERT_EQ(out.size(), 1u) << c.channels;
        std::vector<uint8_t> expected;
        for (auto const& [at, length] : c.runs)
            expected.insert(expected.end(), bytes.begin() + at, bytes.begin() + at + length);
        EXPECT_EQ(samples_of<uint8_t>(*out[0]), expected) << c.channels << " " << c.left << " " << c.right;
        EXPECT_EQ(out[0]->dts(), 777);
        EXPECT_TRUE(out[0]->is_keyframe());
        EXPECT_EQ(out[0]->pts_offset(), 0);
        auto const* si = dynamic_cast<cmd::AudioStreamInfo const*>(out[0]->stream().get());
        ASSERT_NE(si, nullptr);
        EXPECT_EQ(si->name(), "sel");
        EXPECT_EQ(si->nchan(), 2u);
        // The output is front left and right whichever input channels were picked.
        EXPECT_EQ(si->layout().mask(), 0x3u);
        EXPECT_EQ(si->sample_fmt(), c.fmt);
        EXPECT_EQ(si->channel(), s.channel);
    }
}

TEST(AudioTrackSelector, OnlyRawAudioMakesTheOutputStream) {
    Selecting s(0, 1);
    auto const aac = make_pcm(s.channel, "audio", AV_SAMPLE_FMT_FLTP, 2, 48000, {0, 1}, "aac");
    auto const raw = make_pcm(s.channel, "audio", AV_SAMPLE_FMT_S16, 2, 48000);
    // Both streams have the same name, so the codec must decide: neither the aac description nor
    // its packet may lead to output.
    s.feed(aac);
    s.feed(pcm_packet(aac, std::vector<int16_t>(8), 0));
    s.feed(raw);
    s.feed(raw);
    s.feed(new cmd::EndOfStream(raw.get()));
    // A time sync goes by.
    MessagePtr const sync(new cmd::TimeSync(s.channel, 0, 0, std::nullopt));
    s.feed(sync);
    ASSERT_TRUE(handled_all(s));
    auto const msgs = s.emitted.messages();
    // The description, announced once although raw was fed twice, and the time sync. The end of
    // the stream is not passed on.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(msgs).size(), 1u);
    EXPECT_EQ(msgs.back(), sync);
}

TEST(AudioTrackSelector, UnwholePacketsAreLoggedAndCutToWholeFrames) {
    LogCapture log;
    LogLevel info("atrackselector", 2);
    Selecting s(2, 3);
    auto const in = make_pcm(s.channel, "audio", AV_SAMPLE_FMT_S16, 16, 48000);
    s.feed(in);
    s.feed(pcm_packet(in, counting(4098), 0));
    ASSERT_TRUE(handled_all(s));
    auto const out = packets(s.emitted);
    ASSERT_EQ(out.size(), 1u);
    // 4098 bytes hold 128 whole frames of 32 bytes, 4096 in all, and 2 bytes over. Each frame
    // yields two S16 samples, 4 bytes.
    EXPECT_EQ(out[0]->data().second, 128u * 4);
    EXPECT_TRUE(log.contains("Unexpected packet size: 4096 != 4098"));
}

TEST(AudioTrackSelector, ChannelsTheInputLacksAreNotRead) {
    LogCapture log;
    // Channel 0 exists in the stereo input, but one missing channel is enough for the packet to be
    // dropped whole.
    Selecting s(0, 5);
    auto const in = make_pcm(s.channel, "audio", AV_SAMPLE_FMT_S16, 2, 48000);
    s.feed(in);
    s.feed(pcm_packet(in, std::vector<int16_t>(64), 0));
    ASSERT_TRUE(handled_all(s));
    EXPECT_TRUE(packets(s.emitted).empty());
    EXPECT_TRUE(log.contains("channels 0 and 5 are not among the 2 channels of the input"));
}

TEST(AudioTrackSelector, TrackCommandsReadAndChangeThePair) {
    Selecting s(0, 1);
    auto const in = make_pcm(s.channel, "audio", AV_SAMPLE_FMT_S16, 8, 48000);
    s.feed(in);
    // The upper limit for settrack comes from the input's 8 channels, so the description has to be
    // handled before the first command.
    ASSERT_TRUE(handled_all(s));
    struct Step {
        char const* method;
        char const* target;
        char const* answer;  // status line, or the body of a 200
    } const steps[] = {
        {"GET", "/module/sel/gettrack", "0 1\n"},
        {"GET", "/module/sel/showtrack", "0 1\n"},
        {"GET", "/module/sel/settrack?left=5&right=6", "old 0 1\nnew 5 6\n"},
        {"GET", "/module/sel/settrack?left=4&right=x", "HTTP/1.1 400 Bad Request"},
        {"GET", "/module/sel/settrack?left=4&right=-1", "HTTP/1.1 400 Bad Request"},
        // Only 8 channels: 8 and above are refused.
        {"GET", "/module/sel/settrack?left=8&right=1", "HTTP/1.1 400 Bad Request"},
        {"GET", "/module/sel/settrack?left=2", "old 5 6\nnew 5 6\n"},
        {"GET", "/module/sel/settrack?left=7&right=3", "old 5 6\nnew 7 3\n"},
        {"HEAD", "/module/sel/gettrack", "HTTP/1.1 404 Not found"},
        {"GET", "/module/sel/other", "HTTP/1.1 404 Not found"},
    };
    for (auto const& st : steps) {
        std::string const answer = http(s, st.method, st.target);
        // Status lines begin with H, and the expected bodies begin with a digit or "old", so the
        // first letter tells which kind is meant.
        if (st.answer[0] == 'H')
            EXPECT_EQ(answer.rfind(st.answer, 0), 0u) << st.target << "\n" << answer;
        else
            EXPECT_EQ(body_of(answer), st.answer) << st.target << "\n" << answer;
    }
    // The next packet takes channels 7 and 3.
    std::vector<int16_t> frame{0, 1, 2, 3, 4, 5, 6, 7};
    // Each sample equals its channel number, so the output {7, 3} names the channels taken and
    // shows left coming first.
    s.feed(pcm_packet(in, frame, 0));
    ASSERT_TRUE(handled_all(s));
    auto const out = packets(s.emitted);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(samples_of<int16_t>(*out[0]), (std::vector<int16_t>{7, 3}));
}

TEST(AudioTrackSelector, FactoryWantsBothChannels) {
    auto const make = [](std::string const& info) {
        return module_of<AudioTrackSelector>(fa::create_AudioTrackSelector, info);
    };
    EXPECT_TRUE(make("left 2\nright 3"));
    // One side alone is not enough for the factory, unlike settrack, and a negative or non-numeric
    // channel is a wrong key.
    for (char const* bad : {"left 2", "right 3", "left x\nright 3", "left 2\nright -1"})
        EXPECT_THROW(make(bad), fa::BadKey) << bad;
}

}  // namespace
}  // namespace tessaline_test
