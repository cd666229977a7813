#include "tessaline/avaudioencoder.hpp"

#include <cstdio>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

using tl::AVAudioEncoder;

boost::intrusive_ptr<cmd::AudioStreamInfo const> encoder_input(std::string const& name = "pcm",
                                                               AVSampleFormat fmt = AV_SAMPLE_FMT_FLTP,
                                                               uint32_t rate = 48000) {
    return new cmd::AudioStreamInfoImpl(make_channel(), name, "", 384000, {1, 90000}, "", rate,
                                        cmd::AudioLayout(uint64_t{0x3}), fmt, {{"language", "fre"}}, nullptr);
}

// A block of count stereo float samples at dts.
boost::intrusive_ptr<cmd::MediaPacketImpl> pcm_block(boost::intrusive_ptr<cmd::AudioStreamInfo const> const& s,
                                                     int count, cmd::ts_type dts) {
    return make_packet(s, dts, static_cast<size_t>(count) * 2 * 4, true);
}

TEST(AudioEncoder, RecutsBlocksToTheFrameSizeAndDrainsAtTheEnd) {
    auto const si = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.filter->set_name("aenc");
    h.filter->set_language("eng");
    h.feed(si);
    // 1152-sample blocks: 20 of them make 22.5 frames of 1024 samples.
    for (int i = 0; i < 20; ++i)
        h.feed(pcm_block(si, 1152, i * 2160));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();

    EXPECT_EQ(position_of<cmd::Channel>(msgs), 0);
    auto const out = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "aenc");
    EXPECT_EQ(out[0]->codec(), "aac");
    EXPECT_EQ(out[0]->tb(), cmd::timebase_type(1, 48000));
    EXPECT_GT(out[0]->extradata().second, 0u);
    ASSERT_TRUE(out[0]->av_params());
    EXPECT_EQ(out[0]->av_params()->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(out[0]->metadata().at("language"), "eng");

    // 23 frames of samples and the encoder's priming frame, every one of them out.
    auto const packets = of_type<tl::AVMediaPkt>(msgs);
    EXPECT_EQ(packets.size(), 24u);
    for (size_t i = 1; i < packets.size(); ++i)
        EXPECT_EQ(packets[i]->dts() - packets[i - 1]->dts(), 1024) << i;
    EXPECT_TRUE(of_type<cmd::TimeSync>(msgs).empty());
    ASSERT_TRUE(dynamic_cast<cmd::EndOfStream const*>(msgs.back().get()));
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).back()->stream(), out[0]);
}

TEST(AudioEncoder, ShortBlocksAreGatheredIntoFrames) {
    auto const si = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.feed(si);
    h.feed(pcm_block(si, 500, 0));
    h.feed(pcm_block(si, 500, 900));
    // A block of a stream of the same name is encoded as the input's.
    h.feed(pcm_block(encoder_input(), 500, 1800));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    // 1500 samples: one whole frame, the short rest, and the priming frame.
    EXPECT_EQ(of_type<tl::AVMediaPkt>(h.emitted.messages()).size(), 3u);
}

TEST(AudioEncoder, AMalformedBlockIsDroppedWithAWarning) {
    LogCapture log;
    auto const si = encoder_input("odd");
    FilterHarness<AVAudioEncoder> h("aac");
    h.feed(si);
    h.feed(make_packet(si, 0, 1001, true));
    EXPECT_TRUE(log.contains("Wrong raw audioframe size - 1001 in the odd stream"));
    for (int i = 0; i < 4; ++i)
        h.feed(pcm_block(si, 1024, i * 1920));
    EXPECT_TRUE(wait_for_type<tl::AVMediaPkt>(h.emitted));
}

TEST(AudioEncoder, ANewDescriptionDrainsTheOldEncoderFirst) {
    auto const si = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.feed(si);
    h.feed(pcm_block(si, 1024, 0));
    h.feed(encoder_input("pcm", AV_SAMPLE_FMT_FLTP, 44100));
    ASSERT_TRUE(wait_for_type<cmd::AudioStreamInfo>(h.emitted, 2));
    auto const msgs = h.emitted.messages();
    auto const descriptions = of_type<cmd::AudioStreamInfo>(msgs);
    auto const second = std::find(msgs.begin(), msgs.end(), MessagePtr(descriptions[1]));
    auto const packets = of_type<tl::AVMediaPkt>(msgs);
    ASSERT_FALSE(packets.empty());
    EXPECT_LT(std::find(msgs.begin(), msgs.end(), MessagePtr(packets.back())), second);
    // The channel goes out again before the new description.
    EXPECT_TRUE(dynamic_cast<cmd::Channel const*>((second - 1)->get()));
}

// A resampler or filter ahead describing its stream again with the same samples: the
// encoder goes on, and the blocks of both descriptions are gathered into its frames.
TEST(AudioEncoder, ADescriptionOfTheSameSamplesKeepsTheEncoder) {
    auto const si = encoder_input();
    auto const again = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.feed(si);
    h.feed(pcm_block(si, 512, 0));
    h.feed(again);
    h.feed(pcm_block(again, 512, 960));
    h.feed(new cmd::EndOfStream(again.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();
    auto const descriptions = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(descriptions.size(), 1u);
    // One frame of 1024 samples and the encoder's delay, all of the one output stream.
    auto const packets = of_type<tl::AVMediaPkt>(msgs);
    ASSERT_GE(packets.size(), 2u);
    for (auto const& p : packets)
        EXPECT_EQ(p->stream(), descriptions[0]);
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).at(0)->stream(), descriptions[0]);
}

// Sound that keeps coming at or before the end of the last: the input's timeline stepped
// back for good. Less than a second of it is dropped; then the encoder takes the step as a
// discontinuity: the first block behind would go on where the last ended, the second
// dropped is a hole and the rest keep their spacing.
TEST(AudioEncoder, ASecondOfSoundBehindTheLastIsADiscontinuity) {
    LogCapture log;
    auto const si = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.filter->set_name("aenc");
    h.feed(si);
    // Blocks of 1024 samples, 1920 ticks of 1/90000: 50 from 10 s, then 50 from 0.
    for (int i = 0; i < 50; ++i)
        h.feed(pcm_block(si, 1024, 900000 + i * 1920));
    for (int i = 0; i < 50; ++i)
        h.feed(pcm_block(si, 1024, i * 1920));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    // 46 blocks behind (47104 samples) are dropped; the 47th makes a second and goes on.
    EXPECT_TRUE(log.contains("aenc: sound at 0 ends at or before 996000, where the last ended: dropped")) << log.text();
    EXPECT_TRUE(
        log.contains("aenc: a second of sound at or before 996000: taken as a discontinuity, the sound goes on "
                     "after it (moved by 996000)"))
        << log.text();
    std::vector<cmd::ts_type> dts;
    for (auto const& p : of_type<tl::AVMediaPkt>(h.emitted.messages()))
        dts.push_back(p->dts());
    // 50 + 4 frames and the encoder's priming frame, with one hole of the 46 blocks dropped.
    ASSERT_EQ(dts.size(), 55u);
    std::vector<cmd::ts_type> steps;
    for (size_t i = 1; i < dts.size(); ++i)
        if (dts[i] - dts[i - 1] != 1024)
            steps.push_back(dts[i] - dts[i - 1]);
    EXPECT_EQ(steps, (std::vector<cmd::ts_type>{1024 + 47104}));
}

// One block far off the timeline between blocks on it, as a file's damaged times give it:
// one far ahead is held and put back where it came, without a hole, and the sound after
// it keeps its times; one far behind is dropped, a hole of one frame. A step that a second
// of sound after it confirms is followed, every block kept at its time.
TEST(AudioEncoder, ABlockFarOffTheTimelineNeverBecomesItsLast) {
    struct Case {
        std::string what;
        std::vector<cmd::ts_type> in;     // 1/90000, 1920 ticks a block of 1024 samples
        std::vector<cmd::ts_type> steps;  // between output frames, where not one frame
        size_t frames;
        std::string told;
    };
    auto const blocks = [](cmd::ts_type first, int count) {
        std::vector<cmd::ts_type> out;
        for (int i = 0; i < count; ++i)
            out.push_back(first + i * 1920);
        return out;
    };
    auto const with = [&](cmd::ts_type at) {
        auto in = blocks(0, 50);
        in[20] = at;
        return in;
    };
    auto stepped = blocks(0, 20);
    for (auto dts : blocks(90000000 + 20 * 1920, 94))
        stepped.push_back(dts);
    std::string const put_back = "aenc: 1 block far ahead of the end of the last at 38400 put back on the timeline";
    std::vector<Case> const cases{
        {"1000 s ahead", with(20 * 1920 + 90000000), {}, 51, put_back},
        {"near 2^33 ticks", with((cmd::ts_type{1} << 33) - 1), {}, 51, put_back},
        {"1000 s behind",
         with(20 * 1920 - 90000000),
         {2048},
         50,
         "aenc: sound at -89961600 ends at or before 38400, where the last ended: dropped"},
        // 1000 s of 48 kHz samples and one frame.
        {"a step of 1000 s",
         stepped,
         {48001024},
         115,
         "aenc: the sound's times stepped ahead from 38400 to about 90128640 and went on from there: the sound "
         "follows them"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto const si = encoder_input();
        FilterHarness<AVAudioEncoder> h("aac");
        h.filter->set_name("aenc");
        h.feed(si);
        for (auto dts : c.in)
            h.feed(pcm_block(si, 1024, dts));
        h.feed(new cmd::EndOfStream(si.get()));
        ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
        std::vector<cmd::ts_type> dts;
        for (auto const& p : of_type<tl::AVMediaPkt>(h.emitted.messages()))
            dts.push_back(p->dts());
        EXPECT_EQ(dts.size(), c.frames);
        std::vector<cmd::ts_type> steps;
        for (size_t i = 1; i < dts.size(); ++i)
            if (dts[i] - dts[i - 1] != 1024)
                steps.push_back(dts[i] - dts[i - 1]);
        EXPECT_EQ(steps, c.steps);
        EXPECT_TRUE(log.contains(c.told)) << log.text();
    }
}

TEST(AudioEncoder, AfterTheEndAPacketOpensANewEncoderWithoutADescription) {
    auto const si = encoder_input();
    FilterHarness<AVAudioEncoder> h("aac");
    h.feed(si);
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    for (int i = 0; i < 4; ++i)
        h.feed(pcm_block(si, 1024, i * 1920));
    ASSERT_TRUE(wait_for_type<tl::AVMediaPkt>(h.emitted));
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(h.emitted.messages()).size(), 1u);
}

// A description of no rate (what a damaged map leaves upstream) is refused and its
// blocks are dropped, without an encoder or an output description; the next usable one
// opens the encoder.
TEST(AudioEncoder, ADescriptionOfNoRateIsRefusedUntilAUsableOneComes) {
    LogCapture log;
    FilterHarness<AVAudioEncoder> h("aac");
    h.filter->set_name("aenc");
    auto const bad = encoder_input("pcm", AV_SAMPLE_FMT_FLTP, 0);
    h.feed(bad);
    for (int i = 0; i < 4; ++i)
        h.feed(pcm_block(bad, 1024, i * 1920));
    auto const good = encoder_input();
    h.feed(good);
    for (int i = 0; i < 4; ++i)
        h.feed(pcm_block(good, 1024, (4 + i) * 1920));
    h.feed(new cmd::EndOfStream(good.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    EXPECT_TRUE(log.contains("aenc: the description of stream \"pcm\" cannot be used (sample rate 0)"));
    auto const msgs = h.emitted.messages();
    ASSERT_EQ(of_type<cmd::AudioStreamInfo>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(msgs)[0]->freq(), 48000u);
    // Four frames of samples and the priming frame: none of the refused blocks.
    EXPECT_EQ(of_type<tl::AVMediaPkt>(msgs).size(), 5u);
}

TEST(AudioEncodeContext, OptionsInOrderAndUnknownOnesReported) {
    LogCapture log;
    utility::logger::adjust_category("avaencoder", utility::logger::INFO);
    auto const si = encoder_input();
    tl::details::AVAEncodeContext ctx("aac", {{"b", "64000"}, {"nosuchoption", "1"}, {"threads", "2"}},
                                      {"b", "nosuchoption", "threads"}, si.get());
    EXPECT_EQ(ctx._context->bit_rate, 64000);
    EXPECT_EQ(ctx._context->frame_size, 1024);
    EXPECT_EQ(ctx._context->time_base.den, 48000);
    EXPECT_TRUE(log.contains("Can't set option: nosuchoption=1"));
    utility::logger::adjust_category("avaencoder", utility::logger::WARNING);
}

TEST(AudioEncodeContext, FailuresCarryTheirTexts) {
    auto const si = encoder_input("s16", AV_SAMPLE_FMT_S16);
    struct Case {
        char const* codec;
        char const* text;
    } const cases[] = {{"nosuchencoder", "Cannot find encoder: nosuchencoder"}, {"aac", "Can't init encoder: aac ("}};
    for (auto const& c : cases) {
        try {
            tl::details::AVAEncodeContext ctx(c.codec, {}, {}, si.get());
            ADD_FAILURE() << c.codec;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
}

TEST(AudioEncodeContext, AnyFrameSizeEncoderLetsBlocksPassAsTheyCome) {
    auto const si = encoder_input("s16", AV_SAMPLE_FMT_S16);
    FilterHarness<AVAudioEncoder> h("pcm_s16le");
    h.feed(si);
    h.feed(make_packet(si, 0, 777 * 4, true));
    ASSERT_TRUE(wait_for_type<tl::AVMediaPkt>(h.emitted));
    EXPECT_EQ(of_type<tl::AVMediaPkt>(h.emitted.messages())[0]->data().second, 777u * 4);
}

TEST(AEncoderFactory, CodecIsRequiredAndFaacMeansAac) {
    boost::property_tree::ptree params;
    tl::flowassembler::FactoryContext ctx;
    ctx.params = &params;
    EXPECT_THROW(tl::flowassembler::create_AEncoder(ctx), tl::flowassembler::BadKey);

    params.put("codec", "libfaac");
    auto f = boost::dynamic_pointer_cast<AVAudioEncoder>(tl::flowassembler::create_AEncoder(ctx));
    ASSERT_TRUE(f);
    Emitted e;
    e.connect_to(*f);
    auto const si = encoder_input();
    f->process(si);
    ASSERT_TRUE(wait_for_type<cmd::AudioStreamInfo>(e));
    EXPECT_EQ(of_type<cmd::AudioStreamInfo>(e.messages())[0]->av_params()->codec_id, AV_CODEC_ID_AAC);
}

}  // namespace
}  // namespace tessaline_test

namespace tessaline_test {
namespace {

// Source duration as ffprobe reads it, in seconds.
double probe_duration(std::filesystem::path const& p) {
    std::string const cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    char buf[64] = {};
    return pipe && fgets(buf, sizeof buf, pipe.get()) ? std::atof(buf) : -1;
}

TEST(AudioTranscode, DecoderAndEncoderKeepTheDuration) {
    ScratchDir dir;
    ASSERT_TRUE(make_media(dir / "in.ts",
                           "-f lavfi -i sine=frequency=300:duration=3:sample_rate=44100 -ac 2 "
                           "-c:a aac -f mpegts"));
    auto const in = demux(dir / "in.ts");
    auto const si = in.first<cmd::AudioStreamInfo>();
    auto dec = boost::make_shared<tl::AVAudioDecoder>(10);
    auto enc = boost::make_shared<AVAudioEncoder>("aac");
    Emitted out;
    out.connect_to(*enc);
    dec | enc;
    dec->process(si);
    for (auto const& p : in.packets_of(si.get()))
        dec->process(p);
    dec->process(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(out));

    auto const packets = of_type<tl::AVMediaPkt>(out.messages());
    ASSERT_FALSE(packets.empty());
    int64_t samples = 0;
    for (auto const& p : packets)
        samples += p->duration();
    // The encoder's own priming frame is not part of the programme.
    double const coded = static_cast<double>(samples - 1024) / 44100;
    EXPECT_NEAR(coded, probe_duration(dir / "in.ts"), 0.1);
}

}  // namespace
}  // namespace tessaline_test
