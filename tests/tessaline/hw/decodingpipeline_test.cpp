/*
 * Runs a decode pipeline over coded packets and checks its pictures against FFmpeg's decoder and
 * its status codes against failures injected through standin. start() queues one packet and calls
 * Init; decode_all() builds on it, stepping once for each packet, then draining, and collects the
 * records after each step. What the pipeline prints is kept in report, both to be searched and to
 * explain a failed check. Injected failures live outside the pipeline, so TearDown clears them
 * before the next test.
 */
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/decodingpipeline.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;

// A decode pipeline started as the hardware decoder filter starts it: on the first
// packet, queued before Init.
class Decoding : public ::testing::Test {
protected:
    void TearDown() override { standin::reset(); }

    // Init reads the stream header from the data already queued, so the packet must be added
    // first. A packet without a header makes Init return MFX_ERR_MORE_BITSTREAM.
    mfxStatus start(CDecodingPipeline::PacketPtr const& first, mfxU32 codec = MFX_CODEC_AVC) {
        pipeline.AddPacket(first);
        sDecodeInputParams p;
        p.videoType = codec;
        p.bUseHWLib = true;
        p.bOutput = true;
        // Googletest allows one stdout capture at a time, so this one is ended before returning.
        // It spans both Init and PrintInfo, because callers look in report for Init's error line
        // and for the "hw" line.
        testing::internal::CaptureStdout();
        mfxStatus const sts = pipeline.Init(&p);
        pipeline.PrintInfo();
        report = testing::internal::GetCapturedStdout();
        return sts;
    }

    // Every packet through the pipeline, the others one by one after the first, then the
    // end of the stream.
    std::vector<CDecodePacket> decode_all(VideoPackets const& v, mfxU32 codec = MFX_CODEC_AVC) {
        EXPECT_EQ(start(v.packets.front(), codec), MFX_ERR_NONE) << report;
        EXPECT_NE(report.find("MediaSDK impl\t\thw\n"), std::string::npos) << report;
        std::vector<CDecodePacket> out;
        // Moves the finished records out, then empties the pipeline's list; without the clear, the
        // next call would collect the moved-from records again.
        auto take = [&] {
            for (auto& r : pipeline.GetMs())
                out.push_back(std::move(r));
            pipeline.GetMs().clear();
        };
        // The first packet was queued by start(), so this step adds none and the loop below begins
        // at packet 1. The step's status is not looked at: callers judge the run by the pictures.
        pipeline.DecodeFrame();
        take();
        for (size_t i = 1; i < v.packets.size(); ++i) {
            pipeline.AddPacket(v.packets[i]);
            pipeline.DecodeFrame();
            take();
        }
        // Pictures the decoder still holds come out only here, so a last take() has to follow.
        EXPECT_EQ(pipeline.Drain(), MFX_ERR_NONE);
        take();
        return out;
    }

    ScratchDir dir;
    CDecodingPipeline pipeline;
    std::string report;
};

// Copies the payloads so that FFmpeg is given exactly the bytes the pipeline was given.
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

class Codecs : public Decoding, public ::testing::WithParamInterface<CodecCase> {};

// The pipeline's pictures are FFmpeg's own, each once, timed by their order.
TEST_P(Codecs, GiveEveryPictureOnceAsFfmpegDecodesIt) {
    auto const v = video_of(coded_video(dir, "96x64", 12, GetParam().codec_options));
    ASSERT_EQ(v.packets.size(), 12u);
    auto const pictures = decode_all(v, GetParam().codec);
    auto const expected = ffmpeg_pictures(GetParam().ffmpeg, packet_bytes(v));
    // Stops the test on a different count, since the loop indexes expected with the same i.
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        // A 96x64 picture is 6144 luma bytes and two chroma planes of 1536, 9216 in all. Both
        // sides are multiples of 16, so the surface adds no padding and the whole record can be
        // compared.
        ASSERT_EQ(static_cast<size_t>(pictures[i].size), planar_size(96, 64));
        EXPECT_EQ(std::vector<uint8_t>(pictures[i].data.get(), pictures[i].data.get() + pictures[i].size), expected[i])
            << "picture " << i;
        // At 25 pictures a second one picture lasts 3600 ticks of 90 kHz: picture 2 is at 7200.
        EXPECT_EQ(pictures[i].pts, i * 3600);
        EXPECT_EQ(pictures[i].dts, pictures[i].pts);
    }
}

// The H.264 case allows B pictures, whose coded order differs from display order, so it also
// checks that pictures leave in display order.
INSTANTIATE_TEST_SUITE_P(Table, Codecs,
                         ::testing::Values(CodecCase{"-c:v libx264 -g 5 -bf 2", MFX_CODEC_AVC, AV_CODEC_ID_H264},
                                           CodecCase{"-c:v mpeg2video -g 5", MFX_CODEC_MPEG2, AV_CODEC_ID_MPEG2VIDEO}));

// The surfaces of a 1080-line stream have 1088 lines; the record covers the surface and
// begins with the 1080-line picture.
TEST_F(Decoding, ARecordCoversTheWholeSurface) {
    auto const v = video_of(coded_video(dir, "1920x1080", 2, "-c:v libx264 -preset ultrafast -bf 0"));
    auto const pictures = decode_all(v);
    ASSERT_EQ(pictures.size(), 2u);
    // 1920 x 1088 x 3/2 bytes. The picture itself has 1920 x 1080 x 3/2 = 3110400, and the 23040
    // bytes after it are not compared.
    EXPECT_EQ(pictures[0].size, 3133440);
    auto const expected = ffmpeg_pictures(AV_CODEC_ID_H264, packet_bytes(v));
    ASSERT_EQ(expected[0].size(), 3110400u);
    EXPECT_EQ(std::vector<uint8_t>(pictures[0].data.get(), pictures[0].data.get() + 3110400), expected[0]);
}

TEST_F(Decoding, NeedsParameters) {
    EXPECT_EQ(pipeline.Init(nullptr), MFX_ERR_NULL_PTR);
    // The refused Init leaves the pipeline uninitialised, and a step then reports that instead of
    // touching a decoder.
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_NOT_INITIALIZED);
}

TEST_F(Decoding, FailsWithoutAStreamHeaderInTheQueuedData) {
    auto const v = video_of(coded_video(dir, "64x48", 3, "-c:v libx264 -g 5 -bf 0"));
    // With -g 5 the key pictures are 0 and 5, so packet 1 is an ordinary picture without parameter
    // sets.
    EXPECT_EQ(start(v.packets[1]), MFX_ERR_MORE_BITSTREAM);
    EXPECT_NE(report.find("\nReturn on error: error code -18,\t"), std::string::npos) << report;
}

TEST_F(Decoding, ASessionTheRuntimeRefusesFailsInit) {
    auto const v = video_of(coded_video(dir, "64x48", 1));
    standin::fail("MFXInit", MFX_ERR_UNSUPPORTED, 0, 2);
    EXPECT_EQ(start(v.packets[0]), MFX_ERR_UNSUPPORTED);
    // The injected status comes back from Init unchanged and is also printed as its number, -3.
    EXPECT_NE(report.find("Return on error: error code -3,"), std::string::npos) << report;
}

TEST_F(Decoding, AStepWithNothingQueuedAsksForMoreData) {
    auto const v = video_of(coded_video(dir, "64x48", 2));
    ASSERT_EQ(start(v.packets[0]), MFX_ERR_NONE) << report;
    // This step has the packet queued by start() and still gives no picture; nothing is added
    // before the next one. Both end with the same status, which is therefore normal and no
    // failure.
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(pipeline.GetMs().empty());
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(pipeline.GetMs().empty());
}

// A busy device is waited for: the decode call is repeated and nothing is lost.
TEST_F(Decoding, ABusyDeviceIsWaitedFor) {
    auto const v = video_of(coded_video(dir, "64x48", 6));
    // decode_all() never repeats a step, so the waiting has to happen inside DecodeFrame for all
    // six pictures to arrive.
    standin::fail("MFXVideoDECODE_DecodeFrameAsync", MFX_WRN_DEVICE_BUSY, 2, 3);
    EXPECT_EQ(decode_all(v).size(), 6u);
}

// A decoder failure ends the step with its status; the next step decodes what comes.
TEST_F(Decoding, AFailedDecodeCallEndsOnlyItsStep) {
    auto const v = video_of(coded_video(dir, "64x48", 4));
    ASSERT_EQ(start(v.packets[0]), MFX_ERR_NONE) << report;
    // Set after start(), so Init runs undisturbed and the failure meets the step's decode call.
    standin::fail("MFXVideoDECODE_DecodeFrameAsync", MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(pipeline.DecodeFrame(), MFX_ERR_DEVICE_FAILED);
    for (size_t i = 1; i < v.packets.size(); ++i) {
        pipeline.AddPacket(v.packets[i]);
        pipeline.DecodeFrame();
    }
    // Drain is not called, so the four packets are expected to give three records by now, not
    // four.
    EXPECT_EQ(pipeline.GetMs().size(), 3u);
}

}  // namespace
