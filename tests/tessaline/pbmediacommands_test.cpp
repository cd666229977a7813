/*
 * Checks the message classes that answer from protobuf records: channels, streams and packets.
 * Helpers build a stream record with valid common fields, let a test change it, and wrap it in the
 * class under test, whose getters convert the stored values. A bad fraction therefore throws from
 * the getter that needs it and not from the constructor, and the other fields stay readable.
 * Several signed values are stored unsigned and must come back with their sign, while absent parts
 * read as defaults, null pointers or an exception.
 */
#include <climits>

#include "mediadump_helpers.hpp"
#include "tessaline/pbmediacommands.hpp"

using namespace tessaline_test;

namespace {

cmd::PbMsgPtr filled_stream_msg(std::function<void(mediaproto::Stream&)> const& fill) {
    auto msg = std::make_shared<mediaproto::Msg>();
    msg->set_type(mediaproto::Msg::Stream);
    auto* s = msg->mutable_stream();
    s->set_name("s");
    s->set_codec("c");
    s->set_tb_num(1);
    s->set_tb_den(90000);
    // Runs last, so a test can override the values above, as the one with a broken time base does.
    fill(*s);
    return msg;
}

// Each call builds its own record and hands over the only shared pointer to it, so tests can't
// disturb one another. The channel stays null unless a test passes one.
template <class T>
boost::intrusive_ptr<T const> make(std::function<void(mediaproto::Stream&)> const& fill,
                                   boost::intrusive_ptr<cmd::Channel const> channel = nullptr) {
    return new T(filled_stream_msg(fill), std::move(channel));
}

}  // namespace

// The result is in lowest terms, 50/2 giving 25/1. 2147483648 is one above INT_MAX, so it is
// refused as numerator and as denominator instead of wrapping to a negative int.
TEST(PbRational, ReducesAndRefusesWhatIsNoFraction) {
    struct Case {
        uint32_t num, den;
        bool ok;
        cmd::rational_type value;
    } const cases[] = {
        {50, 2, true, {25, 1}},
        {0, 1, true, {0, 1}},
        {30000, 1001, true, {30000, 1001}},
        {0, 0, false, {}},
        {1, 0, false, {}},
        {2147483648u, 1, false, {}},
        {1, 2147483648u, false, {}},
        {INT_MAX, 1, true, {INT_MAX, 1}},
    };
    for (auto const& tc : cases) {
        if (tc.ok) {
            EXPECT_EQ(cmd::pb_rational(tc.num, tc.den), tc.value) << tc.num << "/" << tc.den;
            continue;
        }
        try {
            cmd::pb_rational(tc.num, tc.den);
            ADD_FAILURE() << tc.num << "/" << tc.den;
        } catch (boost::bad_rational const& e) {
            // A value that is too large is reported with the same exception and text as a zero
            // denominator, so callers have one error to catch.
            EXPECT_STREQ(e.what(), "bad rational: zero denominator");
        }
    }
}

TEST(PBChannel, AnswersFromTheStartRecord) {
    auto msg = std::make_shared<mediaproto::Msg>();
    auto* start = msg->mutable_start();
    // The field is unsigned: -5 is stored as 2^64 - 5, and start_ts() has to turn it back.
    start->set_start_ts(static_cast<uint64_t>(-5));
    start->set_tb_num(2);
    start->set_tb_den(180000);
    start->set_channel("news");
    boost::intrusive_ptr<cmd::Channel const> c(new cmd::PBChannel(msg));
    EXPECT_EQ(c->start_ts(), -5);
    // 2/180000 is reduced on the way out.
    EXPECT_EQ(c->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(c->name(), "news");
    EXPECT_EQ(c->channel(), c);
    EXPECT_EQ(text_of(*c), "channel(\"news\" -5 1/90000)");
}

TEST(PBVideoStreamInfo, FrameRateZeroMeansTwentyFive) {
    struct Case {
        uint32_t num, den;
        cmd::rational_type fps;
    } const cases[] = {{0, 1, {25, 1}}, {50, 2, {25, 1}}, {30000, 1001, {30000, 1001}}};
    for (auto const& tc : cases) {
        auto v = make<cmd::PBVideoStreamInfo>([&](auto& s) {
            s.mutable_videomt()->set_fps_num(tc.num);
            s.mutable_videomt()->set_fps_den(tc.den);
        });
        EXPECT_EQ(v->fps(), tc.fps);
    }
    // The default of 25 covers a zero numerator only over a valid denominator: 0/1 gives 25, but
    // 0/0 throws.
    auto zero = make<cmd::PBVideoStreamInfo>([](auto& s) { s.mutable_videomt()->set_fps_den(0); });
    EXPECT_THROW(zero->fps(), boost::bad_rational);
}

TEST(PBVideoStreamInfo, ReadsTheVideoBody) {
    auto v = make<cmd::PBVideoStreamInfo>([](auto& s) {
        auto* vt = s.mutable_videomt();
        vt->set_width(640);
        vt->set_height(360);
        vt->set_aspect_num(0);
        vt->set_aspect_den(1);
        vt->set_pix_fmt(mediaproto::NV12);
    });
    EXPECT_EQ(v->width(), 640u);
    EXPECT_EQ(v->height(), 360u);
    // Unlike the frame rate, a zero aspect ratio is passed on as it is, with no default put in its
    // place.
    EXPECT_EQ(v->aspect(), cmd::rational_type(0, 1));
    EXPECT_EQ(v->pix_fmt(), AV_PIX_FMT_NV12);
    EXPECT_EQ(v->hw_frames_ctx(), nullptr);
    EXPECT_EQ(v->stream(), v);
}

// Without a video body the getters see protobuf's default values, so the width reads 0 and the
// pixel format YUV420P. Both fractions read as 0/0, and that throws.
TEST(PBVideoStreamInfo, MissingBodyReadsDefaults) {
    auto v = make<cmd::PBVideoStreamInfo>([](auto&) {});
    EXPECT_EQ(v->width(), 0u);
    EXPECT_EQ(v->pix_fmt(), AV_PIX_FMT_YUV420P);
    EXPECT_THROW(v->fps(), boost::bad_rational);
    EXPECT_THROW(v->aspect(), boost::bad_rational);
}

TEST(PBStreamInfo, CommonFieldsMetadataAndExtradata) {
    auto c = make_channel("ch");
    auto s = make<cmd::PBDataStreamInfo>(
        [](auto& s) {
            s.set_bitrate(1234);
            // Too large for an int, so tb() throws at the end of the test, while the getters
            // checked before it still answer.
            s.set_tb_num(2147483648u);
            for (auto [k, v] : {std::pair{"a", "1"}, {"a", "2"}, {"b", "3"}}) {
                auto* p = s.add_metadata();
                p->set_key(k);
                p->set_value(v);
            }
            auto* i = s.mutable_datamt()->add_info();
            i->set_key("k");
            i->set_value("v");
        },
        c);
    EXPECT_EQ(s->codec(), "c");
    EXPECT_EQ(s->name(), "s");
    EXPECT_EQ(s->bitrate(), 1234u);
    // The first value of a repeated key wins: a stays 1 although a second record says 2.
    EXPECT_EQ(s->metadata(), (cmd::metadata_type{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(s->info(), (cmd::metadata_type{{"k", "v"}}));
    EXPECT_EQ(s->extradata(), (std::pair<char const*, size_t>{nullptr, 0}));
    EXPECT_EQ(s->av_params(), nullptr);
    EXPECT_EQ(s->channel(), c);
    EXPECT_THROW(s->tb(), boost::bad_rational);
}

// A known layout text beats nchan: sdi16 gives 16 channels although nchan says 2, and stereo gives
// 2 although it says 6. An unknown text is not replaced by a layout made from nchan; mask and
// channel count are both 0.
TEST(PBAudioStreamInfo, LayoutFromTextOrChannelCount) {
    struct Case {
        char const* layout;
        uint32_t nchan;
        uint64_t mask;
        uint32_t channels;
    } const cases[] = {
        {"sdi16", 2, 0xffff, 16},        {"stereo", 6, AV_CH_LAYOUT_STEREO, 2},
        {"", 2, AV_CH_LAYOUT_STEREO, 2}, {"", 6, AV_CH_LAYOUT_5POINT1_BACK, 6},
        {"no such layout", 2, 0, 0},
    };
    for (auto const& tc : cases) {
        auto a = make<cmd::PBAudioStreamInfo>([&](auto& s) {
            s.mutable_audiomt()->set_layout(tc.layout);
            s.mutable_audiomt()->set_nchan(tc.nchan);
        });
        EXPECT_EQ(a->layout().mask(), tc.mask) << tc.layout;
        EXPECT_EQ(a->nchan(), tc.channels) << tc.layout;
    }
}

TEST(PBAudioStreamInfo, SampleFormatAndFrequency) {
    auto a = make<cmd::PBAudioStreamInfo>([](auto& s) {
        s.mutable_audiomt()->set_freq(48000);
        s.mutable_audiomt()->set_sample_fmt(mediaproto::AudioMediaType::U8);
    });
    EXPECT_EQ(a->freq(), 48000u);
    EXPECT_EQ(a->sample_fmt(), AV_SAMPLE_FMT_U8);
    EXPECT_EQ(a->ssize(), 1u);
    // With no audio body the sample format falls back to S16, but the layout stays empty instead
    // of becoming mono or stereo.
    auto missing = make<cmd::PBAudioStreamInfo>([](auto&) {});
    EXPECT_EQ(missing->sample_fmt(), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(missing->layout().mask(), 0u);
}

TEST(PBSubtitleStreamInfo, SignedCanvasAndHeader) {
    auto t = make<cmd::PBSubtitleStreamInfo>([](auto& s) {
        // All 32 bits are set, which reads as -1 because the getter returns a signed value.
        s.mutable_subtitlemt()->set_width(4294967295u);
        s.mutable_subtitlemt()->set_height(576);
        s.mutable_subtitlemt()->set_header("WEBVTT");
    });
    EXPECT_EQ(t->width(), -1);
    EXPECT_EQ(t->height(), 576);
    auto [data, size] = t->header();
    EXPECT_EQ(std::string(data, size), "WEBVTT");
    // A header that was never set gives a null pointer and size 0, not a pointer to an empty text.
    auto bare = make<cmd::PBSubtitleStreamInfo>([](auto&) {});
    EXPECT_EQ(bare->header(), (std::pair<char const*, size_t>{nullptr, 0}));
}

TEST(PBStreamInfo, ExtradataPointsIntoTheRecord) {
    // The length is given explicitly because the bytes contain a zero, which would end a C string
    // after one byte.
    auto v = make<cmd::PBVideoStreamInfo>([](auto& s) { s.set_extradata(std::string("\x01\x00\x02", 3)); });
    auto [data, size] = v->extradata();
    EXPECT_EQ(std::string(data, size), std::string("\x01\x00\x02", 3));
}

TEST(PBStreamInfo, CodecParametersComeBackUnchanged) {
    AVCodecParameters* raw = avcodec_parameters_alloc();
    // Frees the parameters even when the fatal check below leaves the test early.
    std::unique_ptr<AVCodecParameters, tl::ffmpeg::CodecParametersDeleter> par(raw);
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->format = -1;
    par->bit_rate = -7;
    par->profile = -99;
    par->level = 31;
    par->width = 1920;
    par->height = 1080;
    par->sample_aspect_ratio = {4, 3};
    par->color_range = AVCOL_RANGE_JPEG;
    par->video_delay = 2;
    par->sample_rate = 44100;
    par->seek_preroll = 9;
    mediaproto::CodecParameters pb;
    tl::codecpar_to_pb(&pb, par.get());
    // Negative ints travel as their 32-bit two's complement: -1 as 4294967295 and -99 as
    // 4294967197. Reading them back as signed ints restores them.
    EXPECT_EQ(pb.format(), 4294967295u);
    EXPECT_EQ(pb.profile(), 4294967197u);
    // Missing extradata is left unset rather than written as an empty field, and it comes back as
    // a null pointer.
    EXPECT_FALSE(pb.has_extradata());

    auto v = make<cmd::PBVideoStreamInfo>([&](auto& s) { *s.mutable_avparams() = pb; });
    AVCodecParameters const* back = v->av_params();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(back->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(back->format, -1);
    EXPECT_EQ(back->bit_rate, -7);
    EXPECT_EQ(back->profile, -99);
    EXPECT_EQ(back->level, 31);
    EXPECT_EQ(back->width, 1920);
    EXPECT_EQ(back->height, 1080);
    EXPECT_EQ(back->sample_aspect_ratio.num, 4);
    EXPECT_EQ(back->sample_aspect_ratio.den, 3);
    EXPECT_EQ(back->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(back->video_delay, 2);
    EXPECT_EQ(back->sample_rate, 44100);
    EXPECT_EQ(back->seek_preroll, 9);
    EXPECT_EQ(back->extradata, nullptr);
}

TEST(PBStreamInfo, PartialCodecParametersKeepFFmpegDefaults) {
    auto v = make<cmd::PBVideoStreamInfo>([](auto& s) {
        auto* p = s.mutable_avparams();
        p->set_codec_id(AV_CODEC_ID_AAC);
        p->set_extradata(std::string("\x12\x10", 2));
        // A numerator without its denominator is ignored, so the ratio keeps FFmpeg's initial 0/1
        // instead of becoming 5/1.
        p->set_sample_aspect_ratio_num(5);
    });
    AVCodecParameters const* par = v->av_params();
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_AAC);
    ASSERT_EQ(par->extradata_size, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(par->extradata), 2), std::string("\x12\x10", 2));
    // FFmpeg's bitstream readers may read past the end of extradata, so the copy needs this much
    // zeroed padding, which extradata_size doesn't count.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
        ASSERT_EQ(par->extradata[2 + i], 0);
    EXPECT_EQ(par->format, -1);
    EXPECT_EQ(par->sample_aspect_ratio.num, 0);
    EXPECT_EQ(par->sample_aspect_ratio.den, 1);
}

TEST(PBMediaPacket, CopiesBytesAndKeepsTimesAndDuration) {
    auto c = make_channel();
    mediaproto::MediaPacket record;
    // AV_NOPTS_VALUE is the lowest int64, so it must survive the way through the unsigned field.
    record.set_dts(static_cast<uint64_t>(AV_NOPTS_VALUE));
    // This offset stays unsigned: 4294967295 is not read as -1, unlike the subtitle width.
    record.set_pts_offset(4294967295u);
    record.set_frametype(mediaproto::P);
    record.set_data("abc");
    record.set_duration(3600);
    boost::intrusive_ptr<cmd::MediaPacket const> p(new cmd::PBMediaPacket(make_video(c), record));
    // Changes the record after the packet was built; the packet has its own copy of the bytes and
    // must still hold abc.
    record.set_data("xyz");
    EXPECT_EQ(p->dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(p->pts_offset(), 4294967295);
    EXPECT_FALSE(p->is_keyframe());
    EXPECT_EQ(p->duration(), 3600u);
    auto [data, size] = p->data();
    EXPECT_EQ(std::string(data, size), "abc");
}
