/*
 * Drives the stream statistics with hand-made channels, streams and packets, and checks the
 * reports, audio levels and time windows that come out. Most tests call handler directly, so the
 * state is ready for a report as soon as the call returns. Two tests go through process instead,
 * one to see what the queue holds on to and one to ask for the report over HTTP while the job
 * runs. A channel must be announced before its streams, and a stream before its packets. The
 * window tests pass their own times, so their figures don't depend on the clock's pace.
 */
#include "tessaline/analyzer.hpp"

#include <cstring>
#include <future>
#include <memory>

#include "metrics_helpers.hpp"

using namespace tessaline_test;

namespace {

using tl::Analyzer;
using Ptime = tl::details::ptime;

boost::intrusive_ptr<cmd::AudioStreamInfo const> make_raw_audio(boost::intrusive_ptr<cmd::Channel const> c) {
    return new cmd::AudioStreamInfoImpl(std::move(c), "pcm", "", 0, {1, 48000}, "", 48000, cmd::AudioLayout("stereo"),
                                        AV_SAMPLE_FMT_S16, {}, nullptr);
}

class AnalyzerTest : public ::testing::Test {
protected:
    boost::shared_ptr<Analyzer> analyzer = boost::make_shared<Analyzer>(100, 500);
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch");

    // The channel goes first because a stream whose channel is not yet known is left out of the
    // reports.
    void announce(boost::intrusive_ptr<cmd::VideoStreamInfo const> const& v) {
        analyzer->handler(channel.get());
        analyzer->handler(v.get());
    }
};

TEST_F(AnalyzerTest, EmptyJobReportsOnlyAnEmptyChannelList) {
    EXPECT_EQ(analyzer->make_report(), "{\n    \"channels\": \"\"\n}\n");
    EXPECT_EQ(analyzer->make_short_report(), "");
}

TEST_F(AnalyzerTest, ShortReportAlignsTimestampsAndSeconds) {
    auto video = make_video(channel);
    announce(video);
    // The pts is the dts plus the last argument, 90000 + 810000 = 900000, which is 10 s at
    // 1/90000. The dts is one digit shorter and is padded to keep the columns in line.
    analyzer->handler(make_packet(video, 90000, 4, true, 810000).get());
    EXPECT_EQ(analyzer->make_short_report(), "video: tb 1/90000, pts: 900000 [10.000], dts:  90000 [ 1.000]\n");
}

TEST_F(AnalyzerTest, StreamWithoutPacketsIsStoppedAndHasNoWindows) {
    auto video = make_video(channel);
    announce(video);
    auto report = analyzer->make_report();
    EXPECT_NE(report.find("\"status\": \"stopped\""), std::string::npos) << report;
    EXPECT_EQ(report.find("\"bitrate\""), std::string::npos) << report;
    // The JSON text has its slashes escaped, so the search needs a backslash before the slash.
    EXPECT_NE(report.find("\"timebase\": \"1\\/90000\""), std::string::npos) << report;
}

TEST_F(AnalyzerTest, RunningStreamReportsWindowsAndTimestamps) {
    auto video = make_video(channel);
    announce(video);
    // Steps of 3600 at 1/90000 are 40 ms each. They are all equal, so the report must count no
    // jump.
    for (int i = 1; i <= 3; ++i)
        analyzer->handler(make_packet(video, i * 3600, 100).get());
    auto report = analyzer->make_report();
    for (auto member : {"\"name\": \"ch\"", "\"status\": \"running\"", "\"lastDts\": \"10800\"",
                        "\"pixelFormat\": \"yuv420p\"", "\"SAR\": \"16\\/9\"", "\"fps\": \"25\\/1\"",
                        "\"streamBitrate\": \"800000\"", "\"dtsJumps\": {", "\"120\": \"0\""})
        EXPECT_NE(report.find(member), std::string::npos) << member << "\n" << report;
}

// A decoder opened anew, or a source read again from its map, describes its stream anew
// under the same name: the stream keeps its one entry, now of the new description.
TEST_F(AnalyzerTest, AStreamDescribedAnewKeepsItsOneEntry) {
    auto first = make_video(channel);
    announce(first);
    analyzer->handler(make_packet(first, 3600).get());
    for (int i = 1; i <= 3; ++i) {
        // A new object with the same name as the first. The packet after it refers to this object,
        // so the entry has to be found by the new description.
        auto again = make_video(channel);
        analyzer->handler(again.get());
        analyzer->handler(make_packet(again, 3600 * (i + 1)).get());
    }
    EXPECT_EQ(analyzer->make_short_report(), "video: tb 1/90000, pts: 14400 [0.160], dts: 14400 [0.160]\n");
    auto const report = analyzer->make_report();
    // The old entry would still show its last dts of 3600 if it had been left beside the new one.
    EXPECT_EQ(report.find("\"lastDts\": \"3600\""), std::string::npos) << report;
}

TEST_F(AnalyzerTest, StreamBeforeItsChannelIsNotRecorded) {
    auto video = make_video(channel);
    analyzer->handler(video.get());
    analyzer->handler(channel.get());
    // Announcing the channel afterwards does not bring the stream back, so its packet has no entry
    // to count in and must be passed over.
    analyzer->handler(make_packet(video, 3600).get());
    EXPECT_EQ(analyzer->make_short_report(), "");
}

TEST_F(AnalyzerTest, EveryStepChangeIsADtsJumpWithACoarseTimeBase) {
    auto video = make_video(channel, "v25", {1, 25});
    announce(video);
    // The steps are 1, 1, 2 and 1. Each is compared with the one before it, so a single gap counts
    // twice: once on going from 1 to 2 and once on going back.
    for (int dts : {1, 2, 3, 5, 6})
        analyzer->handler(make_packet(video, dts).get());
    // The step is measured at dts 2, changes at 5 and again at 6.
    auto report = analyzer->make_report();
    EXPECT_NE(report.find("\"dtsJumps\": {\n                        \"2\": \"2\""), std::string::npos) << report;
}

TEST_F(AnalyzerTest, StoppedChannelStaysStopped) {
    auto video = make_video(channel);
    announce(video);
    analyzer->handler(make_packet(video, 3600).get());
    analyzer->handler(boost::intrusive_ptr<cmd::Stop const>(new cmd::Stop(channel)).get());
    // The channel is announced again after its Stop, which must not set it running.
    analyzer->handler(channel.get());
    auto report = analyzer->make_report();
    // Streams have a status of their own, so the search spans the name and the status to be sure
    // of reading the channel's.
    EXPECT_NE(report.find("\"name\": \"ch\",\n            \"status\": \"stopped\""), std::string::npos) << report;
}

TEST_F(AnalyzerTest, RawAudioReportsVolumePerChannel) {
    auto audio = make_raw_audio(channel);
    analyzer->handler(channel.get());
    analyzer->handler(audio.get());
    // Interleaved stereo: the first channel has 100 twice, the second -300 twice. The level is the
    // mean of the magnitudes, so the report says 300 and not -300.
    std::vector<int16_t> samples = {100, -300, 100, -300};
    auto pkt = boost::intrusive_ptr<cmd::MediaPacketImpl>(new cmd::MediaPacketImpl(audio, 8, 480, false, 0));
    std::memcpy(pkt->data_storage(), samples.data(), 8);
    analyzer->handler(pkt.get());
    auto report = analyzer->make_report();
    EXPECT_NE(report.find("\"volume\": {\n                        \"2\": [\n                            \"100\",\n     "
                          "                       \"300\""),
              std::string::npos)
        << report;
}

// Decoded pictures reach the statistics from every decoder; they must not wait in its
// queue, holding the decoder's buffers, while the statistics are busy.
TEST_F(AnalyzerTest, DecodedPicturesAreNotQueued) {
    // The task owns what it touches: it may still run after this test has returned.
    auto busy = std::make_shared<std::promise<void>>();
    auto running = busy->get_future();
    std::promise<void> release;
    // Blocks the analyzer's queue until released. share() turns the future into one that can be
    // copied along with the closure.
    analyzer->schedule([busy, released = release.get_future().share()] {
        busy->set_value();
        released.wait();
    });
    // Messages are sent only once the task is known to be running, so nothing sent below can be
    // handled before the counts are read.
    running.wait();
    auto frame = make_frame(0, [](int, int, int, int) { return uint8_t{16}; });
    boost::intrusive_ptr<cmd::MediaFrame const> picture(
        new cmd::MediaFrame(make_picture_stream(channel, "rawvideo"), frame.get()));
    boost::intrusive_ptr<cmd::MediaPacketImpl> packet(
        new cmd::MediaPacketImpl(make_picture_stream(channel, "h264"), 4, 0, true, 0));
    analyzer->process(picture);
    analyzer->process(packet);
    // The one reference is the test's own, so the picture was not kept. The h264 packet has a
    // second holder, the queue, which shows that the queue was blocked and that coded packets do
    // wait in it.
    EXPECT_EQ(picture->refcount(), 1u);
    EXPECT_EQ(packet->refcount(), 2u);
    // Has to follow the counts: once released, the queue can handle the packet and drop its
    // reference.
    release.set_value();
}

TEST(AnalyzerLevels, MeanLevelPerFormat) {
    struct Case {
        char const* what;
        std::vector<uint8_t> bytes;
        int nchan;
        AVSampleFormat fmt;
        std::vector<int16_t> expected;
    };
    // Copies the samples as they lie in memory, so that cases of different formats fit into one
    // table of bytes.
    auto s16 = [](std::vector<int16_t> v) {
        std::vector<uint8_t> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    auto flt = [](std::vector<float> v) {
        std::vector<uint8_t> b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    };
    // The level is the mean magnitude per channel on a 16-bit scale. Unsigned 8-bit samples are
    // centred on 128 and multiplied by 256, so 129 gives 256; a float of 0.5 gives 0.5 * 32767,
    // cut to 16383. The planar case holds the interleaved samples in another order and must give
    // the same 20 and 30. The magnitude of -32768 does not fit int16_t, so the expected value is
    // its wrapped form. Without channels or a known sample size the result is empty.
    std::vector<Case> cases = {
        {"silent u8", {128, 128, 128, 128}, 1, AV_SAMPLE_FMT_U8, {0}},
        {"u8 around 129", {129, 129}, 1, AV_SAMPLE_FMT_U8, {256}},
        {"interleaved s16", s16({10, -20, 30, -40}), 2, AV_SAMPLE_FMT_S16, {20, 30}},
        {"planar s16", s16({10, 30, -20, -40}), 2, AV_SAMPLE_FMT_S16P, {20, 30}},
        {"most negative s16", s16({-32768}), 1, AV_SAMPLE_FMT_S16, {static_cast<int16_t>(32768)}},
        {"float", flt({0.5f, -0.5f}), 1, AV_SAMPLE_FMT_FLT, {16383}},
        {"no channels", {1, 2}, 0, AV_SAMPLE_FMT_S16, {}},
        {"no known size", {1, 2}, 1, AV_SAMPLE_FMT_NONE, {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(
            tl::details::getAvgValue(reinterpret_cast<char const*>(c.bytes.data()), c.bytes.size(), c.nchan, c.fmt),
            c.expected)
            << c.what;
}

TEST(AnalyzerWindow, BitrateOverTheTimeSeenUntilFilled) {
    auto const t0 = boost::posix_time::microsec_clock::local_time();
    tl::details::Window w(2);
    w.add_bitrate(1000, t0);
    // A single entry spans no time, so the rate is 0 and not a division by zero.
    EXPECT_EQ(w.get_average_bitrate(), 0);
    w.add_bitrate(1000, t0 + boost::posix_time::milliseconds(500));
    // The window is not yet full, so the 2000 bytes count over the 500 ms seen: 16000 bits / 0.5 s
    // = 32000.
    EXPECT_EQ(w.get_average_bitrate(), 32000);
    w.add_bitrate(1000, t0 + boost::posix_time::milliseconds(2400));
    EXPECT_EQ(w.get_average_bitrate(), 8000);  // the oldest dropped: the rest over the whole 2 s
    // The newest entry, at 2400 ms, is 2300 ms old by now and so outside the 2 s.
    w.remove_late(t0 + boost::posix_time::milliseconds(4700));
    EXPECT_TRUE(w.is_empty());
}

// A file job feeds packets far faster than real time: the window keeps slots, not one entry
// a packet, and its figures stay those of the entries within its interval.
TEST(AnalyzerWindow, FastEntriesStayInBoundedSlots) {
    auto const t0 = boost::posix_time::microsec_clock::local_time();
    tl::details::Window w(2);
    // 125 bytes and a stereo level pair every 100 microseconds for 10 s: 10 Mbit/s.
    for (int i = 0; i < 100000; ++i) {
        auto const t = t0 + boost::posix_time::microseconds(100 * i);
        w.add_bitrate(125, t);
        // The second channel alternates between 100 and 300, so its mean is 200 while the first
        // stays at 100.
        w.add_levels({static_cast<int16_t>(100), static_cast<int16_t>(i % 2 ? 300 : 100)}, t);
        w.add_dts_jump(t);
        // Checked after every entry, since the bound must hold while the window fills and not just
        // at the end.
        EXPECT_LE(w.nb_slots(), 4u * (tl::details::Window::slots_per_window + 1)) << i;
    }
    // Within one slot (a hundredth) of the whole interval.
    EXPECT_GE(w.get_average_bitrate(), 9'900'000);
    EXPECT_LE(w.get_average_bitrate(), 10'000'000);
    EXPECT_EQ(w.get_average_volume(), (std::vector<int>{100, 200}));
    // Two seconds hold 20000 entries at 100 microseconds each. One slot is a hundredth of that,
    // 200 entries, which may be lost at the old edge; the upper bound allows one extra for
    // counting both ends.
    EXPECT_GE(w.nb_dts_jumps(), 19'800u);
    EXPECT_LE(w.nb_dts_jumps(), 20'001u);
    // The last entry came just before 10 s, so at 13 s all are older than the window and their
    // slots must be gone too.
    w.remove_late(t0 + boost::posix_time::seconds(13));
    EXPECT_TRUE(w.is_empty());
    EXPECT_EQ(w.nb_slots(), 0u);
}

TEST_F(AnalyzerTest, SilentStreamTurnsFreezedAndAnswersOverHttp) {
    auto video = make_video(channel);
    analyzer->process(channel);
    analyzer->process(video);
    analyzer->process(make_packet(video, 3600));
    analyzer->process(boost::intrusive_ptr<cmd::StartAll const>(new cmd::StartAll));
    HttpProbe probe([this](auto const& server) { analyzer->on_http(server); });
    // Kept outside the loop so that the last answer is there for the failure message and for the
    // checks that follow.
    std::string answer;
    // The stream turns freezed only after some time without packets, so the request is repeated
    // until the status shows it.
    ASSERT_TRUE(run_loop_until([&] {
        answer = probe.request("GET", "/module/Analyzer/dumpInfo");
        return answer.find("\"status\": \"freezed\"") != std::string::npos;
    })) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: text/javascript"), std::string::npos);
    EXPECT_NE(answer.find("\"freezeTime\""), std::string::npos);

    // Only GET on the exact path is answered: HEAD gets 404, and so does a longer path that begins
    // with the same one.
    auto const head = probe.request("HEAD", "/module/Analyzer/dumpInfo");
    EXPECT_NE(head.find("404"), std::string::npos) << head;
    auto const other = probe.request("GET", "/module/Analyzer/dumpInfo/more");
    EXPECT_NE(other.find("404"), std::string::npos) << other;
}

}  // namespace
