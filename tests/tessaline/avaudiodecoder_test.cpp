#include "tessaline/avaudiodecoder.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/streamcheck.hpp"

namespace tessaline_test {
namespace {

using tl::AVAudioDecoder;

class AudioDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Silence on the left, a tone on the right.
        ScratchDir dir;
        ASSERT_TRUE(make_media(dir / "aac.ts",
                               "-f lavfi -i 'aevalsrc=0|sin(440*2*PI*t):s=48000:d=1' "
                               "-c:a aac -f mpegts"));
        ASSERT_TRUE(make_media(dir / "mp2.ts",
                               "-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 "
                               "-c:a mp2 -f mpegts"));
        aac = std::make_unique<Demuxed>(demux(dir / "aac.ts"));
        mp2 = std::make_unique<Demuxed>(demux(dir / "mp2.ts"));
    }
    static void TearDownTestSuite() {
        aac.reset();
        mp2.reset();
    }

    // Feeds the description, the packets and the end of the stream; waits for the end.
    static void run(FilterHarness<AVAudioDecoder>& h, cmd::StreamInfo const* si,
                    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> const& packets) {
        h.feed(si);
        for (auto const& p : packets)
            h.feed(p);
        h.feed(new cmd::EndOfStream(si));
        ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    }

    static inline std::unique_ptr<Demuxed> aac;
    static inline std::unique_ptr<Demuxed> mp2;
};

TEST_F(AudioDecoderTest, DecodesEveryPacketIntoTimedBlocksAndEndsTheStream) {
    auto const si = aac->first<cmd::AudioStreamInfo>();
    auto const packets = aac->packets_of(si.get());
    FilterHarness<AVAudioDecoder> h(10);
    h.filter->set_name("adec");
    run(h, si.get(), packets);
    auto const msgs = h.emitted.messages();

    ASSERT_EQ(position_of<cmd::Channel>(msgs), 0);
    auto const out = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "adec");
    EXPECT_EQ(out[0]->codec(), "");
    EXPECT_EQ(out[0]->freq(), 48000u);
    EXPECT_EQ(out[0]->sample_fmt(), AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(out[0]->layout().mask(), 0x3u);
    EXPECT_EQ(out[0]->bitrate(), 48000u * 2 * 4);
    EXPECT_EQ(out[0]->tb(), si->tb());

    // Every packet gives one block of 1024 samples, the last ones out of the drain; each
    // block follows the previous one by its duration in 1/90000.
    auto const blocks = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(blocks.size(), packets.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->stream(), out[0]);
        EXPECT_TRUE(blocks[i]->is_keyframe());
        EXPECT_EQ(blocks[i]->data().second, 1024u * 2 * 4);
        if (i) {
            EXPECT_EQ(blocks[i]->dts() - blocks[i - 1]->dts(), 1920);
        }
    }
    // Planar blocks: the left plane, then the right one.
    auto const [data, size] = blocks[10]->data();
    auto const* samples = reinterpret_cast<float const*>(data);
    size_t const plane = size / sizeof(float) / 2;
    float left = 0, right = 0;
    for (size_t i = 0; i < plane; ++i) {
        left = std::max(left, std::abs(samples[i]));
        right = std::max(right, std::abs(samples[plane + i]));
    }
    EXPECT_LT(left, 0.01f);
    EXPECT_GT(right, 0.5f);

    ASSERT_TRUE(dynamic_cast<cmd::EndOfStream const*>(msgs.back().get()));
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).back()->stream(), out[0]);
}

TEST_F(AudioDecoderTest, OpensAtTheFirstKeyFrameOfTheAcceptedDescriptionObject) {
    auto const si = aac->first<cmd::AudioStreamInfo>();
    auto const packets = aac->packets_of(si.get());
    FilterHarness<AVAudioDecoder> h(10);
    h.feed(si);
    h.feed(plain_copy(*packets[0], false));
    // The same name on another description object: not the input.
    h.feed(plain_copy(*packets[1], true, make_audio(aac->channel, si->name())));
    h.feed(plain_copy(*packets[2], true));
    ASSERT_TRUE(wait_for_type<cmd::MediaPacket>(h.emitted));
    auto const msgs = h.emitted.messages();
    EXPECT_EQ(position_of<cmd::Channel>(msgs), 0);
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs)[0]->dts(), packets[2]->dts());
}

TEST_F(AudioDecoderTest, APacketAfterAGapRestartsThePrediction) {
    auto const si = aac->first<cmd::AudioStreamInfo>();
    auto const packets = aac->packets_of(si.get());
    FilterHarness<AVAudioDecoder> h(10);
    h.feed(si);
    for (size_t i = 0; i < 8; ++i)
        h.feed(plain_copy(*packets[i], true));
    // Ten seconds later.
    auto late = plain_copy(*packets[8], true);
    auto moved = make_packet(si, packets[8]->dts() + 900000, late->data().second, true);
    std::memcpy(moved->data_storage(), late->data().first, late->data().second);
    h.feed(moved);
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const blocks = of_type<cmd::MediaPacket>(h.emitted.messages());
    ASSERT_GE(blocks.size(), 9u);
    std::vector<cmd::ts_type> gaps;
    for (size_t i = 1; i < blocks.size(); ++i)
        gaps.push_back(blocks[i]->dts() - blocks[i - 1]->dts());
    EXPECT_NE(std::find(gaps.begin(), gaps.end(), 1920 + 900000), gaps.end());
}

// The description claims 44100 Hz for a 48000 Hz stream: the decoded frames tell, and
// the blocks leave under a description of what they hold.
TEST_F(AudioDecoderTest, ADecodedFormatUnlikeTheDescriptionBringsANewOne) {
    auto const real = mp2->first<cmd::AudioStreamInfo>();
    boost::intrusive_ptr<cmd::AudioStreamInfo const> claimed(
        new cmd::AudioStreamInfoImpl(mp2->channel, real->name(), real->codec(), real->bitrate(), real->tb(), "", 44100,
                                     real->layout(), real->sample_fmt(), {}, nullptr));
    FilterHarness<AVAudioDecoder> h(10);
    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> packets;
    for (auto const& p : mp2->packets_of(real.get()))
        packets.push_back(p);
    h.feed(claimed);
    for (auto const& p : packets)
        h.feed(plain_copy(*p, true, claimed));
    h.feed(new cmd::EndOfStream(claimed.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();
    auto const descriptions = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions.back()->freq(), 48000u);
    // The replacement comes before the first block of the new format.
    auto const last = descriptions.back();
    auto const described = std::find(msgs.begin(), msgs.end(), MessagePtr(last));
    auto const first_block = std::find_if(msgs.begin(), msgs.end(), [&](MessagePtr const& m) {
        auto const* p = dynamic_cast<cmd::MediaPacket const*>(m.get());
        return p && p->stream() == last;
    });
    ASSERT_NE(first_block, msgs.end());
    EXPECT_LT(described, first_block);
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).back()->stream(), last);
}

TEST(AudioDecoderName, ConfiguredNamesMapToFFmpegDecoders) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {{"faac", "aac"},       {"libfaac", "aac"}, {"libmp3", "mp3"},
                       {"libmp3lame", "mp3"}, {"mp2", "mp2"},     {"aac", "aac"}};
    for (auto const& c : cases)
        EXPECT_EQ(tl::details::audio_decoder_name(c.in), c.out) << c.in;
}

TEST_F(AudioDecoderTest, RefusedPacketsAreCountedAndLogged) {
    LogCapture log;
    auto const si = aac->first<cmd::AudioStreamInfo>();
    FilterHarness<AVAudioDecoder> h(1000);
    h.feed(si);
    auto const garbage = make_packet(si, 0, 200, true);
    std::memset(garbage->data_storage(), 0xff, 200);
    for (int i = 0; i < 3; ++i)
        h.feed(garbage);
    EXPECT_TRUE(log.contains("Error sending packet for decoding ("));
}

// A damaged map that calls the AAC stream MPEG audio of no rate and no channels: every
// description the decoder sends can be used downstream, whatever it made of the bytes,
// and the stream decodes again under its next true description.
TEST_F(AudioDecoderTest, AStreamMislabelledByTheSourceSendsNoUnusableDescription) {
    LogCapture log;
    auto const si = aac->first<cmd::AudioStreamInfo>();
    auto const packets = aac->packets_of(si.get());
    boost::intrusive_ptr<cmd::AudioStreamInfo const> const mislabelled(
        new cmd::AudioStreamInfoImpl(si->channel(), si->name(), "mp2", 0, si->tb(), "", 0,
                                     cmd::AudioLayout(uint64_t{0}), AV_SAMPLE_FMT_NONE, {}, nullptr));
    FilterHarness<AVAudioDecoder> h(1000);
    h.feed(mislabelled);
    for (auto const& p : packets)
        h.feed(plain_copy(*p, true, mislabelled));
    run(h, si.get(), packets);
    for (auto const& d : of_type<cmd::AudioStreamInfo>(h.emitted.messages()))
        EXPECT_EQ(tl::stream_fault(*d, tl::StreamUse::raw), std::nullopt) << *d;
    EXPECT_FALSE(of_type<cmd::MediaPacket>(h.emitted.messages()).empty());
}

// A damaged programme map makes up streams of other codecs, each under a name of its own,
// which the decoder meets one after the other: their codec changes are one kind of line,
// told at once and then once a second with the count.
TEST_F(AudioDecoderTest, CodecChangesOfManyStreamsAreOneLineASecond) {
    LogCapture log;
    FilterHarness<AVAudioDecoder> h(10);
    h.filter->set_name("adec");
    constexpr int streams = 9;
    for (int i = 0; i <= streams; ++i) {
        auto const real = (i % 2 ? mp2 : aac)->first<cmd::AudioStreamInfo>();
        h.feed(new cmd::AudioStreamInfoImpl(real->channel(), "renum.source.a." + std::to_string(i), real->codec(),
                                            real->bitrate(), real->tb(), "", real->freq(), real->layout(),
                                            real->sample_fmt(), {}, nullptr));
    }
    ASSERT_TRUE(
        log.contains("adec: the codec of renum.source.a.1 changed from aac to mp2: the decoder is opened anew"));
    ASSERT_TRUE(
        log.contains("the decoder is opened anew (" + std::to_string(streams - 1) + " times in the last second)"))
        << log.text();
    EXPECT_EQ(occurrences(log.text(), "the decoder is opened anew"), 2u) << log.text();
}

// Damaged input leaves the decoder with what it made it allocate, so it is dropped and the
// next packet opens another, which describes its output again: at once when the errors
// reach the threshold, else once a whole second decodes without errors.
TEST_F(AudioDecoderTest, RefusedPacketsOpenTheDecoderAnewAtTheThresholdOrAfterACleanSecond) {
    struct Case {
        int threshold;
        char const* told;
        // Below the threshold the errors are also counted in the second's line.
        char const* also_told;
        char const* not_told;
    };
    for (auto const& c :
         {Case{1, "adec: Too many decoder errors for the last second, resetting decoder", nullptr,
               "the input decodes cleanly again"},
          Case{10, "adec: the input decodes cleanly again: the decoder is opened anew",
               "adec: undecodable input dropped in the last second (", "adec: Too many decoder errors"}}) {
        SCOPED_TRACE(c.threshold);
        LogCapture log;
        auto const si = aac->first<cmd::AudioStreamInfo>();
        auto const packets = aac->packets_of(si.get());
        FilterHarness<AVAudioDecoder> h(c.threshold);
        h.filter->set_name("adec");
        h.feed(si);
        h.feed(packets[0]);
        auto const garbage = make_packet(si, 0, 200, true);
        std::memset(garbage->data_storage(), 0xff, 200);
        // The AAC decoder refuses at least one of them.
        for (int i = 0; i < 3; ++i)
            h.feed(garbage);
        ASSERT_TRUE(run_loop_until([&] { return log.has(c.told); })) << log.text();
        if (c.also_told) {
            EXPECT_TRUE(log.has(c.also_told)) << log.text();
        }
        EXPECT_FALSE(log.has(c.not_told)) << log.text();
        h.feed(packets[1]);
        ASSERT_TRUE(wait_for_type<cmd::Channel>(h.emitted, 2));
    }
}

TEST(AudioDecoderWatchdog, TellsAndClearsTheCountsEverySecond) {
    LogCapture log;
    utility::logger::category cat("avadecoder");
    auto w = boost::make_shared<tl::details::ErrorWatchdog>(cat, 5, false);
    w->set_owner("adec");
    w->check_errors();
    w->count();
    w->count();
    w->count(tl::details::ErrorWatchdog::corrupted);
    EXPECT_EQ(w->errors(), 2);
    EXPECT_TRUE(run_loop_until([&] { return w->errors() == 0; }));
    EXPECT_TRUE(run_loop_until([&] {
        return log.contains("adec: undecodable input dropped in the last second (2 refused packets, limit 5)") &&
               log.contains("adec: undecodable input dropped in the last second (1 corrupted frames, limit 5)");
    })) << log.text();
}

// At the threshold the owner is asked to reset, once for each kind of count that reached
// it; after detach it is asked nothing.
TEST(AudioDecoderWatchdog, TheThresholdAsksForAReset) {
    LogCapture log;
    utility::logger::category cat("avadecoder");
    std::vector<tl::details::ErrorWatchdog::Kind> asked;
    auto w = boost::make_shared<tl::details::ErrorWatchdog>(cat, 2, false, [&](auto kind) { asked.push_back(kind); });
    w->set_owner("adec");
    w->count();
    w->count();
    w->check_errors();
    EXPECT_EQ(asked, std::vector{tl::details::ErrorWatchdog::refused});
    EXPECT_TRUE(
        log.contains("adec: Too many decoder errors for the last second, resetting decoder (2 refused "
                     "packets, limit 2)"));
    w->detach();
    w->count();
    w->count();
    w->check_errors();
    EXPECT_EQ(asked.size(), 1u);
}

// The owner is asked for a decoder anew once, at the first second without errors after
// seconds with some below the threshold: a reset at the threshold already gave it one, and
// after detach nothing is asked.
TEST(AudioDecoderWatchdog, TheFirstCleanSecondAfterErrorsAsksForADecoderAnew) {
    struct Case {
        char const* what;
        std::vector<int> errors_per_second;
        int settled;
    };
    std::string const told = "adec: the input decodes cleanly again: the decoder is opened anew";
    for (auto const& c : std::vector<Case>{{"no errors", {0, 0, 0}, 0},
                                           {"errors, then clean seconds", {1, 1, 0, 0}, 1},
                                           {"two stretches of errors", {1, 0, 1, 0}, 2},
                                           {"errors that reset the decoder", {2, 0, 0}, 0},
                                           {"errors after a reset", {2, 1, 0}, 1},
                                           {"errors that never stop", {1, 1, 1}, 0}}) {
        LogCapture log;
        utility::logger::category cat("avadecoder");
        int resets = 0;
        int settled = 0;
        auto w = boost::make_shared<tl::details::ErrorWatchdog>(
            cat, 2, false, [&](auto) { ++resets; }, [&] { ++settled; });
        w->set_owner("adec");
        for (int n : c.errors_per_second) {
            for (int i = 0; i < n; ++i)
                w->count();
            w->check_errors();
        }
        EXPECT_EQ(settled, c.settled) << c.what;
        std::string const text = log.text();
        int lines = 0;
        for (size_t at = text.find(told); at != std::string::npos; at = text.find(told, at + 1))
            ++lines;
        EXPECT_EQ(lines, c.settled) << c.what << "\n" << text;
        w->count();
        w->check_errors();
        w->detach();
        w->check_errors();
        EXPECT_EQ(settled, c.settled) << c.what << ": asked after detach";
    }
}

TEST(AudioDecoderWatchdogDeathTest, WithExitOnErrorsTheThresholdEndsTheProcessNamingTheModule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            utility::logger::category cat("avadecoder");
            auto w = boost::make_shared<tl::details::ErrorWatchdog>(cat, 1, true);
            w->set_owner("sound_in");
            w->count();
            w->check_errors();
        },
        ::testing::ExitedWithCode(1),
        "sound_in: Too many decoder errors for the last second, aborting \\(1 refused packets, limit 1\\)");
}

TEST(ADecoderFactory, ReadsItsKeys) {
    boost::property_tree::ptree params;
    params.put("check_metadata_changing", " true ");
    params.put("codec", "libmp3lame");
    params.put("options.threads", "1");
    tl::flowassembler::FactoryContext ctx;
    ctx.params = &params;
    EXPECT_TRUE(boost::dynamic_pointer_cast<AVAudioDecoder>(tl::flowassembler::create_ADecoder(ctx)));

    for (char const* bad : {"0", "-3"}) {
        params.put("errors_threshold", bad);
        EXPECT_THROW(tl::flowassembler::create_ADecoder(ctx), tl::flowassembler::BadKey) << bad;
    }
}

}  // namespace
}  // namespace tessaline_test
