#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/decodingpipeline.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;

sDecodeInputParams params(mfxU32 codec) {
    sDecodeInputParams p;
    p.videoType = codec;
    p.bUseHWLib = true;
    p.bOutput = true;
    return p;
}

// Every packet through the pipeline as the hardware decoder filter feeds it: the first
// one before Init, the others one by one, then the end of the stream.
std::vector<CDecodePacket> decode_all(VideoPackets const& v, mfxU32 codec) {
    CDecodingPipeline pipeline;
    pipeline.AddPacket(v.packets.front());
    sDecodeInputParams p = params(codec);
    testing::internal::CaptureStdout();
    mfxStatus const sts = pipeline.Init(&p);
    pipeline.PrintInfo();
    std::string const info = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sts, MFX_ERR_NONE) << info;
    EXPECT_NE(info.find("MediaSDK impl\t\thw\n"), std::string::npos) << info;
    std::vector<CDecodePacket> out;
    auto take = [&] {
        for (auto& r : pipeline.GetMs())
            out.push_back(std::move(r));
        pipeline.GetMs().clear();
    };
    pipeline.DecodeFrame();
    take();
    for (size_t i = 1; i < v.packets.size(); ++i) {
        pipeline.AddPacket(v.packets[i]);
        pipeline.DecodeFrame();
        take();
    }
    EXPECT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    take();
    return out;
}

std::vector<std::vector<uint8_t>> packet_bytes(VideoPackets const& v) {
    std::vector<std::vector<uint8_t>> out;
    for (auto const& p : v.packets)
        out.push_back(bytes_of(*p));
    return out;
}

struct CodecCase {
    char const* codec_options;
    mfxU32 codec;
    AVCodecID ffmpeg;
};

class Decoding : public ::testing::TestWithParam<CodecCase> {
protected:
    ScratchDir dir;
};

// The pipeline's pictures are FFmpeg's own, each once, timed by their order.
TEST_P(Decoding, GivesEveryPictureOnceAsFfmpegDecodesIt) {
    auto const v = video_of(coded_video(dir, "96x64", 12, GetParam().codec_options));
    ASSERT_EQ(v.packets.size(), 12u);
    auto const pictures = decode_all(v, GetParam().codec);
    auto const expected = ffmpeg_pictures(GetParam().ffmpeg, packet_bytes(v));
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        ASSERT_EQ(static_cast<size_t>(pictures[i].size), planar_size(96, 64));
        EXPECT_EQ(std::vector<uint8_t>(pictures[i].data.get(), pictures[i].data.get() + pictures[i].size), expected[i])
            << "picture " << i;
        EXPECT_EQ(pictures[i].pts, i * 3600);
        EXPECT_EQ(pictures[i].dts, pictures[i].pts);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, Decoding,
                         ::testing::Values(CodecCase{"-c:v libx264 -g 5 -bf 2", MFX_CODEC_AVC, AV_CODEC_ID_H264},
                                           CodecCase{"-c:v mpeg2video -g 5", MFX_CODEC_MPEG2,
                                                     AV_CODEC_ID_MPEG2VIDEO}));

// The surfaces of a 1080-line stream have 1088 lines; the record covers the surface and
// begins with the 1080-line picture.
TEST(DecodingSizes, ARecordCoversTheWholeSurface) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "1920x1080", 2, "-c:v libx264 -preset ultrafast -bf 0"));
    auto const pictures = decode_all(v, MFX_CODEC_AVC);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].size, 3133440);
    auto const expected = ffmpeg_pictures(AV_CODEC_ID_H264, packet_bytes(v));
    ASSERT_EQ(expected[0].size(), 3110400u);
    EXPECT_EQ(std::vector<uint8_t>(pictures[0].data.get(), pictures[0].data.get() + 3110400), expected[0]);
}

TEST(DecodingInit, NeedsParameters) {
    CDecodingPipeline pipeline;
    EXPECT_EQ(pipeline.Init(nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_NOT_INITIALIZED);
}

TEST(DecodingInit, FailsWithoutAStreamHeaderInTheQueuedData) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "64x48", 3, "-c:v libx264 -g 5 -bf 0"));
    CDecodingPipeline pipeline;
    pipeline.AddPacket(v.packets[1]);
    sDecodeInputParams p = params(MFX_CODEC_AVC);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pipeline.Init(&p), MFX_ERR_MORE_BITSTREAM);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nReturn on error: error code -18,\t"), std::string::npos);
}

TEST(DecodingInit, ASessionTheRuntimeRefusesFailsInit) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "64x48", 1));
    CDecodingPipeline pipeline;
    pipeline.AddPacket(v.packets[0]);
    sDecodeInputParams p = params(MFX_CODEC_AVC);
    standin::fail("MFXInit", MFX_ERR_UNSUPPORTED, 0, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pipeline.Init(&p), MFX_ERR_UNSUPPORTED);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Return on error: error code -3,"), std::string::npos);
    standin::reset();
}

TEST(DecodingSteps, AStepWithNothingQueuedAsksForMoreData) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "64x48", 2));
    CDecodingPipeline pipeline;
    pipeline.AddPacket(v.packets[0]);
    sDecodeInputParams p = params(MFX_CODEC_AVC);
    testing::internal::CaptureStdout();
    ASSERT_EQ(pipeline.Init(&p), MFX_ERR_NONE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(pipeline.GetMs().empty());
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(pipeline.GetMs().empty());
}

// A busy device is waited for: the decode call is repeated and nothing is lost.
TEST(DecodingSteps, ABusyDeviceIsWaitedFor) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "64x48", 6));
    standin::fail("MFXVideoDECODE_DecodeFrameAsync", MFX_WRN_DEVICE_BUSY, 2, 3);
    EXPECT_EQ(decode_all(v, MFX_CODEC_AVC).size(), 6u);
    standin::reset();
}

// A decoder failure ends the step with its status; the next step decodes what comes.
TEST(DecodingSteps, AFailedDecodeCallEndsOnlyItsStep) {
    ScratchDir dir;
    auto const v = video_of(coded_video(dir, "64x48", 4));
    CDecodingPipeline pipeline;
    pipeline.AddPacket(v.packets[0]);
    sDecodeInputParams p = params(MFX_CODEC_AVC);
    testing::internal::CaptureStdout();
    ASSERT_EQ(pipeline.Init(&p), MFX_ERR_NONE);
    testing::internal::GetCapturedStdout();
    standin::fail("MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_DEVICE_FAILED);
    for (size_t i = 1; i < v.packets.size(); ++i) {
        pipeline.AddPacket(v.packets[i]);
        pipeline.DecodeFrame();
    }
    EXPECT_EQ(pipeline.GetMs().size(), 3u);
    standin::reset();
}

}  // namespace
