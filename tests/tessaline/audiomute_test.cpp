/*
 * Feeds raw audio to a mute filter, switches it over HTTP and compares what comes out with what
 * went in. The harness carries messages in through feed and collects the output in emitted, while
 * commands go to the filter's own path. Messages and commands thus reach the filter by separate
 * ways, so the tests wait with handled_all before they read the output or rely on a packet's place
 * relative to a switch. One test puts a slow sink behind the filter to time a command while a
 * packet is held up.
 */
#include "tessaline/audiomute.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AudioMute;

struct Muting : FilterHarness<AudioMute> {
    // command builds its path from the same name, /module/mute/, so the two must change together.
    Muting() { filter->set_name("mute"); }

    std::string command(std::string const& cmd, std::string const& method = "GET") {
        return http(*this, method, "/module/mute/" + cmd);
    }

    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

TEST(AudioMute, PassesTheSameObjectsUntilMuted) {
    Muting m;
    auto const audio = make_pcm(m.channel, "audio", AV_SAMPLE_FMT_S16, 2, 48000);
    auto const pkt = pcm_packet(audio, std::vector<int16_t>(2048, 1000), 5);
    m.feed(audio);
    m.feed(pkt);
    ASSERT_TRUE(handled_all(m));
    // The elements are pointers and compare by address: a copy with equal contents would fail
    // here.
    EXPECT_EQ(m.emitted.messages(), (std::vector<MessagePtr>{audio, pkt}));
}

TEST(AudioMute, MutedPacketsCarrySilenceOfTheirFormat) {
    struct Case {
        AVSampleFormat fmt;
        int channels;
        size_t size;
        // Unsigned 8-bit samples rest at their midpoint, 0x80; in the signed and float formats
        // silence is all zero bytes.
        uint8_t silence;
    } const cases[] = {
        {AV_SAMPLE_FMT_S16, 2, 4096, 0},
        {AV_SAMPLE_FMT_U8, 1, 1000, 0x80},
        {AV_SAMPLE_FMT_FLTP, 2, 8192, 0},
        // A partial last frame is silenced too.
        {AV_SAMPLE_FMT_S16, 2, 4098, 0},
    };
    for (auto const& c : cases) {
        Muting m;
        auto const audio = make_pcm(m.channel, "audio", c.fmt, c.channels, 48000);
        auto const pkt = make_packet(audio, 1234, c.size, true, 7);
        // 0x55 is neither 0 nor 0x80, so a byte the filter leaves untouched shows in each case.
        std::memset(pkt->data_storage(), 0x55, c.size);
        m.feed(audio);
        ASSERT_TRUE(handled_all(m));
        // rfind with position 0 can match only at the start, which makes this a check of the
        // status line.
        EXPECT_EQ(m.command("on").rfind("HTTP/1.1 200 OK", 0), 0u);
        m.feed(pkt);
        ASSERT_TRUE(handled_all(m));
        auto const out = packets(m.emitted);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(samples_of<uint8_t>(*out[0]), std::vector<uint8_t>(c.size, c.silence)) << c.size;
        EXPECT_EQ(out[0]->dts(), 1234);
        EXPECT_TRUE(out[0]->is_keyframe());
        EXPECT_EQ(out[0]->pts_offset(), 7);
        EXPECT_EQ(out[0]->stream(), audio);
    }
}

TEST(AudioMute, CommandsSwitchAndReport) {
    LogCapture log;
    LogLevel info("audiomute", 2);
    Muting m;
    auto const audio = make_pcm(m.channel, "audio", AV_SAMPLE_FMT_S16, 1, 48000);
    // The steps build on each other. A second "on" keeps the stream muted, and the two 404 answers
    // must leave the state alone, which the packet sent after each step shows.
    struct Step {
        char const* method;
        char const* command;
        char const* status;
        char const* body;
        bool muted;  // whether the next packet is silent
    } const steps[] = {
        {"GET", "status", "HTTP/1.1 200 OK", "Audio stream is original\n", false},
        {"GET", "on", "HTTP/1.1 200 OK", "OK\n", true},
        {"GET", "on", "HTTP/1.1 200 OK", "OK\n", true},
        {"GET", "status", "HTTP/1.1 200 OK", "Audio stream is silent\n", true},
        {"HEAD", "status", "HTTP/1.1 404 Not found", "", true},
        {"GET", "other", "HTTP/1.1 404 Not found", "", true},
        {"GET", "off", "HTTP/1.1 200 OK", "OK\n", false},
        {"GET", "status", "HTTP/1.1 200 OK", "Audio stream is original\n", false},
    };
    m.feed(audio);
    cmd::ts_type dts = 0;
    for (auto const& st : steps) {
        std::string const answer = m.command(st.command, st.method);
        EXPECT_EQ(answer.rfind(st.status, 0), 0u) << st.command << "\n" << answer;
        if (std::string(st.status).ends_with("OK")) {
            EXPECT_EQ(body_of(answer), st.body) << st.command;
        }
        m.feed(pcm_packet(audio, std::vector<int16_t>(16, 300), dts++));
        ASSERT_TRUE(handled_all(m));
        auto const out = samples_of<int16_t>(*packets(m.emitted).back());
        EXPECT_EQ(out, std::vector<int16_t>(16, st.muted ? 0 : 300)) << st.command;
    }
    expect_logged(log, {"Replace audio stream with silence", "Reset audio stream to original",
                        "Response: Audio stream is silent"});
}

// "on" and "off" answer at once while the filter waits to pass a packet into a full
// queue, and take effect from the next packet.
TEST(AudioMute, TheSwitchNeverWaitsForThePacketBeingPassedOn) {
    Muting m;
    auto const audio = make_pcm(m.channel, "audio", AV_SAMPLE_FMT_S16, 1, 48000);
    auto sink = boost::make_shared<SlowSink>();
    // A packet here holds 32 bytes, 16 mono samples of 2, so one alone exceeds the limit of 1 byte
    // and the filter soon has to wait for the sink.
    sink->set_queue_bytes(1);
    m.filter->connect(sink);
    m.feed(audio);
    m.command("on");
    for (cmd::ts_type dts = 0; dts < 4; ++dts)
        m.feed(pcm_packet(audio, std::vector<int16_t>(16, 300), dts));
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    // The sink is let go after 3 seconds at the latest, so an "off" that waited for it would miss
    // the limit of 1 second and fail rather than hang.
    ReleaseLater release(*sink, std::chrono::seconds(3));
    std::string answer;
    EXPECT_LT(time_of([&] { answer = m.command("off"); }), std::chrono::seconds(1));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    release.now();
    // Packets 0 to 3 may straddle the switch, so only packet 4, fed after "off" was answered, is
    // checked.
    m.feed(pcm_packet(audio, std::vector<int16_t>(16, 300), 4));
    ASSERT_TRUE(handled_all(m));
    EXPECT_EQ(samples_of<int16_t>(*packets(m.emitted).back()), std::vector<int16_t>(16, 300));
}

// Muted or not, everything but the sound goes on as it came: the channel, the ends of
// streams, time syncs and cues.
TEST(AudioMute, EverythingElseGoesOnAsItCame) {
    Muting m;
    auto const audio = make_pcm(m.channel, "audio", AV_SAMPLE_FMT_S16, 1, 48000);
    std::vector<MessagePtr> const sent{m.channel, audio, new cmd::EndOfStream(audio.get()),
                                       new cmd::TimeSync(m.channel, 0, 0, std::nullopt),
                                       new cmd::DtmfCue(audio, 0, true, "1")};
    for (auto const& s : sent)
        m.feed(s);
    ASSERT_TRUE(handled_all(m));
    EXPECT_EQ(m.emitted.messages(), sent);
}

}  // namespace
}  // namespace tessaline_test
