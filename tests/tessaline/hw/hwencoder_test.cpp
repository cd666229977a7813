/*
 * Drives the hardware H.264 encoder filter from outside: messages go in through a test harness,
 * and the list it emits is compared with what was fed. A stream description has to come before its
 * pictures, and an end of stream makes the encoder hand out what it still holds, so the checks
 * that count frames wait for that end. Cues fed between pictures turn into forced IDR pictures
 * with a cut message. The later tests look at how option strings become encoder settings and how
 * wrong ones are refused.
 */
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "tessaline/hw/hwencoder.hpp"
#include "tessaline/hw/mfxparams.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/modulekeys.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;
namespace details = zq::korvalis::tessaline::details;
namespace fa = zq::korvalis::tessaline::flowassembler;
using boost::property_tree::ptree;

// The second argument of ModuleKeys goes before a key in error messages: a bad "b" is reported as
// "options.b", which the tests of wrong values look for.
details::HWEncodeOptions options(std::vector<std::pair<std::string, std::string>> const& items) {
    ptree tree;
    for (auto const& [key, value] : items)
        tree.put(key, value);
    return details::HWEncodeOptions::read(fa::ModuleKeys(tree, "options"));
}

// A hardware encoder named "henc" on a raw stream, fed through its description.
class HWEncoderTest : public ::testing::Test {
protected:
    // A group of 1000 pictures is longer than the runs fed by these tests, so a key frame after
    // the first one can only come from a cue.
    explicit HWEncoderTest(details::HWEncodeOptions o = options({{"g", "1000"}}))
        : enc(std::string("h264"), o), stream(raw_video(64, 48)) {
        enc.filter->set_name("henc");
    }

    // Feeds the pictures from up to but not including to, so calls such as (0, 3) and (3, 8)
    // continue without a gap. The default step of 3600 is 1/25 s in ticks of 1/90000 s.
    void pictures(int from, int to, cmd::ts_type step = 3600) {
        for (int n = from; n < to; ++n)
            enc.feed(raw_picture(stream, n * step, n));
    }

    // Ends the input and waits until an end comes out, after which the list is complete. The end
    // names the current stream, so a test that swaps stream has to do so before it feeds anything.
    std::vector<MessagePtr> until_end() {
        enc.feed(new cmd::EndOfStream(stream.get()));
        EXPECT_TRUE(eventually([&] { return position_of<cmd::EndOfStream>(enc.emitted.messages()) >= 0; }));
        return enc.emitted.messages();
    }

    boost::intrusive_ptr<cmd::Cue> cue(cmd::ts_type time, cmd::ts_type duration, bool out,
                                       std::string const& bytes = "cue") {
        boost::intrusive_ptr<cmd::Scte35Cue> c(
            new cmd::Scte35Cue(stream, time, duration, bytes.size(), out, false, false, {}));
        std::memcpy(c->data_storage(), bytes.data(), bytes.size());
        return c;
    }

    FilterHarness<tl::HWVideoEncoder> enc;
    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream;
};

// The data stream when the description comes, then the channel, the output description,
// one TimeSync and the coded packets; every picture comes out at the end of the stream.
TEST_F(HWEncoderTest, SendsItsStreamsTimeSyncAndEveryFrame) {
    enc.feed(stream);
    pictures(0, 12);
    auto const msgs = until_end();
    ASSERT_GE(msgs.size(), 4u);
    auto const* data = dynamic_cast<cmd::DataStreamInfo const*>(msgs[0].get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->name(), "henc.data");
    EXPECT_EQ(data->tb(), stream->tb());
    EXPECT_NE(dynamic_cast<cmd::Channel const*>(msgs[1].get()), nullptr);
    auto const* out = dynamic_cast<details::HWEncodeContext const*>(msgs[2].get());
    ASSERT_NE(out, nullptr);
    EXPECT_NE(dynamic_cast<cmd::TimeSync const*>(msgs[3].get()), nullptr);
    EXPECT_EQ(of_type<cmd::TimeSync>(msgs).size(), 1u);

    EXPECT_EQ(out->name(), "henc");
    EXPECT_EQ(out->codec(), "h264");
    // Params counts in kbit/s and the description in bytes per second; 1 kbit/s is 125 bytes, so
    // 4000 would give 500000.
    EXPECT_EQ(out->bitrate(), out->Params.nBitRate * 125u);
    EXPECT_EQ(out->width(), 64u);
    EXPECT_EQ(out->tb(), stream->tb());
    auto const frames = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(frames.size(), 12u);
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->stream().get(), out);
        // Decoding time plus offset is the presentation time. Frames can be checked by index
        // because the default GopRefDist of 1 leaves no B pictures to reorder.
        EXPECT_EQ(frames[i]->dts() + frames[i]->pts_offset(), static_cast<cmd::ts_type>(i) * 3600);
        EXPECT_EQ(frames[i]->is_keyframe(), i == 0);
        bytes.push_back(bytes_of(*frames[i]));
    }
    EXPECT_EQ(ffmpeg_pictures(AV_CODEC_ID_H264, bytes, out->extradata()).size(), 12u);
    ASSERT_EQ(of_type<cmd::EndOfStream>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs)[0]->stream().get(), out);
}

// The encoder's SPS and PPS, Annex-B, and nothing behind them.
TEST_F(HWEncoderTest, TheOutputDescriptionCarriesTheParameterSets) {
    enc.feed(stream);
    pictures(0, 1);
    ASSERT_TRUE(wait_for_type<details::HWEncodeContext>(enc.emitted));
    auto const out = of_type<details::HWEncodeContext>(enc.emitted.messages())[0];
    auto const [data, size] = out->extradata();
    ASSERT_GT(size, 8u);
    ASSERT_LT(size, 100u);
    // Four bytes of start code, then the NAL header: the low five bits of 0x67 are 7, a sequence
    // parameter set, and those of 0x68 are 8, a picture parameter set. The length of 5 is given
    // because the literal begins with zero bytes.
    EXPECT_EQ(std::string(data, 5), std::string("\0\0\0\1\x67", 5));
    EXPECT_NE(std::string(data, size).find(std::string("\0\0\0\1\x68", 5)), std::string::npos);
    // A NAL unit does not end in a zero byte, so a zero here would be padding from the buffer.
    EXPECT_NE(data[size - 1], 0);
}

// A first picture at pts 0 synchronises the time once: 0 is a time like any other.
TEST_F(HWEncoderTest, OneTimeSyncAlsoFromPtsZero) {
    enc.feed(stream);
    // A picture without a time goes first. It must neither bring a second TimeSync nor move the
    // start away from 0, the time of the first picture that has one.
    enc.feed(raw_picture(stream, AV_NOPTS_VALUE, 0));
    pictures(0, 3);
    auto const msgs = until_end();
    auto const syncs = of_type<cmd::TimeSync>(msgs);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0]->start_pts(), 0);
    EXPECT_FALSE(syncs[0]->timebase());
}

// Three descriptions compete: one with another name, the one that is encoded, and a later one that
// has the chosen name too. The encoder stays with the first that matches, so of the six packets
// fed only the two pictures of stream come out.
TEST_F(HWEncoderTest, OnlyTheChosenDescriptionIsEncoded) {
    LogCapture log;
    enc.filter->set_input_stream_name("video");
    auto const audio = make_audio(stream->channel());
    auto const other = raw_video(64, 48, {25, 1}, {1, 90000}, "second");
    auto const restarted = raw_video(64, 48, {25, 1}, {1, 90000}, "video");
    enc.feed(other);
    enc.feed(stream);
    enc.feed(restarted);
    enc.feed(make_packet(audio, 0, 100));
    enc.feed(raw_picture(other, 0, 0));
    pictures(0, 2);
    enc.feed(raw_picture(restarted, 2 * 3600, 2));
    enc.feed(raw_picture(restarted, 3 * 3600, 3));
    auto const msgs = until_end();
    EXPECT_EQ(of_type<cmd::DataStreamInfo>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).size(), 2u);
    ASSERT_TRUE(log.contains("are dropped: the encoder keeps to the one it started on"));
    std::string const text = log.text();
    // The first and the last occurrence are the same, so the warning came once although two
    // pictures of the restarted stream were dropped.
    EXPECT_EQ(text.find("are dropped"), text.rfind("are dropped"));
}

TEST_F(HWEncoderTest, AShortPictureIsDroppedWithAWarning) {
    LogCapture log;
    enc.feed(stream);
    pictures(0, 2);
    // A 64x48 picture in 4:2:0 takes 64 * 48 * 3 / 2 = 4608 bytes, so 100 bytes are too few.
    // Pictures 0, 1 and 3 remain.
    enc.feed(make_packet(stream, 2 * 3600, 100));
    pictures(3, 4);
    auto const msgs = until_end();
    EXPECT_EQ(of_type<cmd::MediaPacket>(msgs).size(), 3u);
    EXPECT_TRUE(log.contains("raw picture of 100 bytes is shorter than its 64x48 picture, dropped"));
}

// 29.97 pictures a second stay 30000/1001, not 29.
TEST_F(HWEncoderTest, AnNtscRateKeepsItsFraction) {
    stream = raw_video(64, 48, {30000, 1001});
    enc.feed(stream);
    // 90000 * 1001 / 30000 = 3003 ticks for a picture.
    pictures(0, 1, 3003);
    ASSERT_TRUE(wait_for_type<details::HWEncodeContext>(enc.emitted));
    auto const out = of_type<details::HWEncodeContext>(enc.emitted.messages())[0];
    EXPECT_DOUBLE_EQ(out->Params.dFrameRate, 30000.0 / 1001);
}

// The cue's time is passed by the picture at 4 x 3600: that one becomes an IDR picture,
// announced by a CutCue with its time and the cue's bytes just before its frame.
TEST_F(HWEncoderTest, ACueMakesThePictureAfterItAnIdrPicture) {
    enc.feed(stream);
    pictures(0, 3);
    // The cue lies at 10900: picture 3 at 10800 is still before it, and picture 4 at 14400 is the
    // first one past it.
    enc.feed(cue(3 * 3600 + 100, 0, true, "splice"));
    pictures(3, 8);
    auto const msgs = until_end();
    auto const cuts = of_type<cmd::CutCue>(msgs);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0]->time(), 4 * 3600);
    EXPECT_TRUE(cuts[0]->out());
    EXPECT_EQ(cuts[0]->stream()->name(), "henc.data");
    auto const raw = cuts[0]->raw_cue();
    EXPECT_EQ(std::string(raw.first, raw.second), "splice");
    EXPECT_EQ(of_type<cmd::Cue>(msgs).size(), 1u);
    auto const frames = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The flag and the bytes are checked apart, because a packet could be marked as a key
        // frame without holding an IDR picture, or the reverse.
        EXPECT_EQ(frames[i]->is_keyframe(), i == 0 || i == 4) << "frame " << i;
        EXPECT_EQ(has_idr(bytes_of(*frames[i])), i == 0 || i == 4) << "frame " << i;
    }
}

// A cue with a duration brings its end too: the out flag inverted, no bytes.
TEST_F(HWEncoderTest, ACueWithADurationAlsoCutsAtItsEnd) {
    enc.feed(stream);
    pictures(0, 1);
    // The cue has the time of picture 1, and a picture cuts only when it is later than the cue, so
    // the first cut is at picture 2. The cue ends at 3600 + 10800 = 14400, the time of picture 4,
    // and the second cut falls on picture 5 at 18000.
    enc.feed(cue(3600, 3 * 3600, true));
    pictures(1, 7);
    auto const msgs = until_end();
    auto const cuts = of_type<cmd::CutCue>(msgs);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0]->time(), 2 * 3600);
    EXPECT_EQ(cuts[0]->duration(), 3 * 3600);
    EXPECT_EQ(cuts[1]->time(), 5 * 3600);
    EXPECT_FALSE(cuts[1]->out());
    EXPECT_EQ(cuts[1]->raw_cue().second, 0u);
    EXPECT_EQ(cuts[1]->duration(), 0);
    auto const frames = of_type<cmd::MediaPacket>(msgs);
    EXPECT_TRUE(frames[2]->is_keyframe());
    EXPECT_TRUE(frames[5]->is_keyframe());
}

// The cue is dropped and not kept for later: the pictures that follow pass its time of 0 without a
// cut.
TEST_F(HWEncoderTest, ACueBeforeAnyInputStreamIsDropped) {
    LogCapture log;
    enc.feed(cue(0, 0, true));
    enc.feed(stream);
    pictures(0, 3);
    auto const msgs = until_end();
    EXPECT_TRUE(of_type<cmd::CutCue>(msgs).empty());
    EXPECT_TRUE(log.contains("cue before any input stream, dropped"));
}

struct OptionCase {
    std::vector<std::pair<std::string, std::string>> items;
    mfxU16 target_usage;  // after the encoder's clamp to 1, 4 or 7
    mfxU16 kbps;          // 0: the default
};

class HWEncoderOptions : public ::testing::TestWithParam<OptionCase> {};

// The settings are read from the description the encoder sends out, not from the parsed options,
// so what the encoder changes itself, such as the clamp of the target usage, is seen too.
TEST_P(HWEncoderOptions, SetTheEncoder) {
    FilterHarness<tl::HWVideoEncoder> enc(std::string("h264"), options(GetParam().items));
    auto const stream = raw_video(64, 48);
    enc.feed(stream);
    enc.feed(raw_picture(stream, 0, 0));
    ASSERT_TRUE(wait_for_type<details::HWEncodeContext>(enc.emitted));
    auto const& p = of_type<details::HWEncodeContext>(enc.emitted.messages())[0]->Params;
    EXPECT_EQ(p.nTargetUsage, GetParam().target_usage);
    // The default rate depends on the target usage, so it is worked out from the value the encoder
    // settled on.
    mfxU16 const kbps =
        GetParam().kbps ? GetParam().kbps : CalculateDefaultBitrate(MFX_CODEC_AVC, p.nTargetUsage, 64, 48, 25);
    EXPECT_EQ(p.nBitRate, kbps);
}

// Rates are given in bit/s and cut down to whole kbit/s: 65535999 / 1000 is 65535, the most that
// 16 bits hold. The name targetusage3 lies between two supported values and ends as 4. Empty
// strings count as not set and leave the defaults.
INSTANTIATE_TEST_SUITE_P(Table, HWEncoderOptions,
                         ::testing::Values(OptionCase{{}, 4, 0}, OptionCase{{{"TargetUsage", "targetusage3"}}, 4, 0},
                                           OptionCase{{{"TargetUsage", "speed"}}, 7, 0},
                                           OptionCase{{{"TargetUsage", "quality"}}, 1, 0},
                                           OptionCase{{{"b", "4000000"}}, 4, 4000},
                                           OptionCase{{{"b", "65535999"}}, 4, 65535},
                                           OptionCase{{{"b", ""}, {"TargetUsage", ""}}, 4, 0},
                                           OptionCase{{{"b", "800000"},
                                                       {"RateControlMethod", "vbr"},
                                                       {"CodecProfile", "main"},
                                                       {"CodecLevel", "avc31"},
                                                       {"GopRefDist", "1"},
                                                       {"LookAheadDepth", "10"}},
                                                      4,
                                                      800}));

// An unknown key is passed over without an error, unlike a known key with a wrong value. With no
// keys at all the bit rate stays unset, and the encoder works out a default.
TEST(HWEncoderOptionValues, ReadIntoTheirFields) {
    auto const o = options({{"g", "50"},
                            {"GopRefDist", "3"},
                            {"RateControlMethod", "cqp"},
                            {"CodecProfile", "high"},
                            {"CodecLevel", "avc41"},
                            {"LookAheadDepth", "20"},
                            {"unknown", "anything"}});
    EXPECT_EQ(o.gop_size, 50);
    EXPECT_EQ(o.gop_ref_dist, 3);
    EXPECT_EQ(o.rate_control, MFX_RATECONTROL_CQP);
    EXPECT_EQ(o.profile, MFX_PROFILE_AVC_HIGH);
    EXPECT_EQ(o.level, MFX_LEVEL_AVC_41);
    EXPECT_EQ(o.lookahead_depth, 20);
    auto const defaults = options({});
    EXPECT_EQ(defaults.gop_ref_dist, 1);
    EXPECT_EQ(defaults.rate_control, MFX_RATECONTROL_CBR);
    EXPECT_FALSE(defaults.bitrate_kbps);
}

// A value the option cannot take is a configuration error naming the option, not a
// silent default: a bit rate that does not read whole or does not fit the encoder's 16-bit
// kbit/s, a name outside the table (matched exactly), a number out of its range.
TEST(HWEncoderOptionValues, WrongValuesAreRefused) {
    struct Bad {
        char const* key;
        char const* value;
        char const* text;
    };
    // 70000000 is 70000 kbit/s, past the 65535 that 16 bits hold, and 999 comes to 0 kbit/s.
    // "Quality" fails by its capital letter alone. The minus sign already stops "-1" from reading
    // as a number, so its message is not the one about the range.
    for (auto const& b :
         {Bad{"b", "2.5M", "key \"options.b\": value \"2.5M\" is not a number"},
          Bad{"b", "70000000", "is out of range"}, Bad{"b", "999", "is out of range"},
          Bad{"TargetUsage", "Quality", "key \"options.TargetUsage\": value \"Quality\" is not a known value"},
          Bad{"RateControlMethod", "cbx", "is not a known value"}, Bad{"g", "-1", "is not a number"},
          Bad{"GopRefDist", "70000", "is out of range"}}) {
        try {
            options({{b.key, b.value}});
            ADD_FAILURE() << b.key << "=" << b.value << " was taken";
        } catch (fa::BadKey const& e) {
            EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
        }
    }
}

// The count pins the table, so adding or removing a name means changing it here. Some profiles are
// a base value plus constraint flags: progressive_high is 100 + 4096 = 4196, and constrained_high
// is 100 + 4096 + 8192 = 12388.
TEST(MfxParams, NamesTheSdkConstants) {
    EXPECT_EQ(tl::MfxParams().size(), 48u);
    struct Case {
        char const* name;
        mfxU32 value;
    };
    for (auto const& c : {Case{"cbr", 1}, Case{"laicq", 11}, Case{"avc_set5", 8192}, Case{"constrained_baseline", 578},
                          Case{"constrained_high", 12388}, Case{"progressive_high", 4196}, Case{"avc1b", 9},
                          Case{"avc52", 52}, Case{"targetusage6", 6}, Case{"balanced", 4}})
        EXPECT_EQ(tl::mfx_param(c.name), c.value) << c.name;
    EXPECT_FALSE(tl::mfx_param("CBR"));
}

// ctx points at params, so each put is seen by the next call of the factory. The codec is missing
// first, then the bit rate is wrong, and the last put replaces that value with a good one.
TEST(HWEncoderFactory, NeedsACodecAndTakesOptions) {
    ptree params;
    tl::flowassembler::FactoryContext ctx{nullptr, &params, ""};
    EXPECT_THROW(fa::create_HWEncoder(ctx), fa::BadKey);
    params.put("codec", "h264");
    params.put("options.b", "2.5M");
    try {
        fa::create_HWEncoder(ctx);
        ADD_FAILURE() << "a bad option was taken";
    } catch (fa::BadKey const& e) {
        EXPECT_NE(std::string(e.what()).find("options.b"), std::string::npos);
    }
    params.put("options.b", "2500000");
    EXPECT_NE(dynamic_cast<tl::HWVideoEncoder*>(fa::create_HWEncoder(ctx).get()), nullptr);
}

}  // namespace
