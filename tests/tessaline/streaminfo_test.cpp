/*
 * Checks the descriptions that go ahead of media data, channels, streams and audio layouts, and
 * the tables that translate sample and pixel formats between protobuf and FFmpeg. The descriptions
 * are shared through intrusive pointers, so the tests look at what each one owns: a copy of the
 * codec parameters and one reference to a frames context. The format tests go in both directions
 * and also try values without a counterpart, which must give NONE.
 */
#include "filter_harness.hpp"
#include "tessaline/mediaformats.hpp"

using namespace tessaline_test;

TEST(Channel, StartsAtTheWallClockInMicroseconds) {
    boost::intrusive_ptr<cmd::Channel const> a(new cmd::ChannelImpl("a"));
    boost::intrusive_ptr<cmd::Channel const> b(new cmd::ChannelImpl("b"));
    // Not a strict comparison: both channels may be made within the same microsecond.
    EXPECT_LE(a->start_ts(), b->start_ts());
    // In microseconds since 1970 this lies in the year 2020. A clock counting milliseconds, or
    // time since boot, would stay far below it.
    EXPECT_GT(a->start_ts(), 1'600'000'000'000'000);
    EXPECT_EQ(a->tb(), cmd::timebase_type(1, 1000000));
    EXPECT_EQ(a->channel(), a);
}

TEST(StreamInfo, NamesItsChannelAndItself) {
    auto c = make_channel();
    auto v = make_video(c);
    EXPECT_EQ(v->channel(), c);
    EXPECT_EQ(v->stream(), v);
    boost::intrusive_ptr<cmd::StreamInfo const> d(new cmd::VideoStreamInfoDelegate(v));
    // The delegate answers with itself, not with the stream it wraps, while channel and name come
    // from the wrapped one.
    EXPECT_EQ(d->stream(), d);
    EXPECT_EQ(d->channel(), c);
    EXPECT_EQ(d->name(), "video");
}

TEST(StreamInfo, KeepsItsOwnCopyOfTheCodecParameters) {
    tl::ffmpeg::Init init;
    std::unique_ptr<AVCodecParameters, tl::ffmpeg::CodecParametersDeleter> src(avcodec_parameters_alloc());
    src->codec_id = AV_CODEC_ID_AAC;
    // FFmpeg wants zeroed padding after the extradata, and memory from its own allocator, since
    // freeing the parameters frees this too.
    src->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    src->extradata[0] = 0x12;
    src->extradata_size = 2;
    auto c = make_channel();
    boost::intrusive_ptr<cmd::AudioStreamInfo const> a(new cmd::AudioStreamInfoImpl(
        c, "a", "aac", 0, {1, 48000}, "", 48000, cmd::AudioLayout(2, cmd::AudioLayout::Channels{}), AV_SAMPLE_FMT_FLTP,
        {{"lang", "eng"}}, src.get()));
    // The source is gone before the copy is read, so a description that had kept the pointer would
    // not pass.
    src.reset();
    ASSERT_NE(a->av_params(), nullptr);
    EXPECT_EQ(a->av_params()->codec_id, AV_CODEC_ID_AAC);
    ASSERT_EQ(a->av_params()->extradata_size, 2);
    EXPECT_EQ(a->av_params()->extradata[0], 0x12);
    EXPECT_EQ(a->hw_frames_ctx(), nullptr);
    EXPECT_EQ(a->metadata().at("lang"), "eng");
    EXPECT_EQ(a->nchan(), 2u);
    // Four bytes for one float sample of one channel; both channels together would be 8.
    EXPECT_EQ(a->ssize(), 4u);
    EXPECT_EQ(make_video(c)->av_params(), nullptr);
}

TEST(StreamInfo, DataInfoIsNotMetadata) {
    boost::intrusive_ptr<cmd::DataStreamInfo const> d(
        new cmd::DataStreamInfoImpl(make_channel(), "d", "c", 0, {1, 90000}, "", {{"k", "v"}}, nullptr));
    EXPECT_EQ(d->info().size(), 1u);
    EXPECT_TRUE(d->metadata().empty());
    EXPECT_EQ(d->extradata().second, 0u);
}

TEST(StreamInfo, VideoTakesOneReferenceToTheFramesContext) {
    tl::ffmpeg::Init init;
    // A plain buffer does for a frames context here, as the test looks at reference counts and the
    // data pointer alone.
    std::unique_ptr<AVBufferRef, tl::ffmpeg::BufferRefDeleter> frames(av_buffer_alloc(16));
    auto refs = [&] { return av_buffer_get_ref_count(frames.get()); };
    {
        auto c = make_channel();
        boost::intrusive_ptr<cmd::VideoStreamInfo const> v(new cmd::VideoStreamInfoImpl(
            c, "v", "h264", 0, {1, 90000}, "", 2, 2, {25, 1}, {1, 1}, AV_PIX_FMT_NV12, {}, nullptr, frames.get()));
        // One reference is held here and one by the description.
        EXPECT_EQ(refs(), 2);
        // Compared by data: a new reference is another AVBufferRef to the same buffer.
        EXPECT_EQ(v->hw_frames_ctx()->data, frames->data);
        boost::intrusive_ptr<cmd::VideoStreamInfo const> d(new cmd::VideoStreamInfoDelegate(v));
        // The delegate hands out the wrapped stream's reference and takes none of its own.
        EXPECT_EQ(d->hw_frames_ctx(), v->hw_frames_ctx());
    }
    EXPECT_EQ(refs(), 1);
}

TEST(AudioLayout, NamesAndCounts) {
    // The number of channels is the number of bits set in the mask: 0xffff gives 16, 0x3 gives 2.
    // An unknown name gives an empty layout and no exception. The Channels tag tells a channel
    // count from a mask, so 1 with it is mono.
    struct Case {
        cmd::AudioLayout layout;
        uint64_t mask;
        uint32_t nchannels;
    } const cases[] = {
        {cmd::AudioLayout("sdi16"), 0xffff, 16},
        {cmd::AudioLayout("stereo"), AV_CH_LAYOUT_STEREO, 2},
        {cmd::AudioLayout("5.1"), AV_CH_LAYOUT_5POINT1_BACK, 6},
        {cmd::AudioLayout("no such layout"), 0, 0},
        {cmd::AudioLayout(1, cmd::AudioLayout::Channels{}), AV_CH_LAYOUT_MONO, 1},
        {cmd::AudioLayout(uint64_t{0x3}), 0x3, 2},
    };
    for (auto const& tc : cases) {
        EXPECT_EQ(tc.layout.mask(), tc.mask);
        EXPECT_EQ(tc.layout.nchannels(), tc.nchannels);
    }
    EXPECT_EQ(cmd::AudioLayout("stereo").name(), "stereo");
    EXPECT_EQ(cmd::AudioLayout(uint64_t{0}).name(), "");
}

TEST(MediaFormats, SampleFormatsRoundTripAndSwapU8WithS16) {
    for (int v = 0; v <= 9; ++v) {
        auto pb = static_cast<mediaproto::AudioMediaType_SampleFmt>(v);
        EXPECT_EQ(tl::samplefmt_ffmpeg2pb(tl::samplefmt_pb2ffmpeg(pb)), pb);
    }
    // The round trip above would also hold for a plain cast or a swapped pair, so these two are
    // checked by name.
    EXPECT_EQ(tl::samplefmt_pb2ffmpeg(mediaproto::AudioMediaType_SampleFmt_S16), AV_SAMPLE_FMT_S16);
    EXPECT_EQ(tl::samplefmt_pb2ffmpeg(mediaproto::AudioMediaType_SampleFmt_U8), AV_SAMPLE_FMT_U8);
    EXPECT_EQ(tl::samplefmt_ffmpeg2pb(AV_SAMPLE_FMT_S64), mediaproto::AudioMediaType_SampleFmt_NONE);
    EXPECT_EQ(tl::samplefmt_pb2ffmpeg(mediaproto::AudioMediaType_SampleFmt_NONE), AV_SAMPLE_FMT_NONE);
}

TEST(MediaFormats, PixelFormats) {
    struct Case {
        mediaproto::PixFmt pb;
        AVPixelFormat av;
    } const cases[] = {
        {mediaproto::YUV420P, AV_PIX_FMT_YUV420P},
        {mediaproto::UYVY422, AV_PIX_FMT_UYVY422},
        {mediaproto::YUVJ420P, AV_PIX_FMT_YUVJ420P},
        {mediaproto::NV12, AV_PIX_FMT_NV12},
    };
    for (auto const& tc : cases) {
        EXPECT_EQ(tl::colorspace_pb2ffmpeg(tc.pb), tc.av);
        EXPECT_EQ(tl::colorspace_ffmpeg2pb(tc.av), tc.pb);
    }
    EXPECT_EQ(tl::colorspace_ffmpeg2pb(AV_PIX_FMT_RGB24), mediaproto::NONE);
    // A number without a pixel format behind it gives NONE and is not cast through.
    EXPECT_EQ(tl::colorspace_pb2ffmpeg(static_cast<mediaproto::PixFmt>(7)), AV_PIX_FMT_NONE);
    EXPECT_STREQ(tl::colorspace_pb2str(mediaproto::UYVY422), "uyvy422");
    EXPECT_EQ(tl::colorspace_pb2str(mediaproto::NONE), nullptr);
    EXPECT_EQ(tl::audio_sample_size(AV_SAMPLE_FMT_S16), 2u);
    EXPECT_EQ(tl::audio_sample_size(AV_SAMPLE_FMT_NONE), 0u);
}
