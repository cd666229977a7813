/*
 * Feeds raw planar pictures to an encode pipeline and checks its alignment, surface count,
 * parameter sets, output order and status codes. init() fills p and sParams and calls Init,
 * encode() submits picture n, and coded frames gather in GetMs() as tasks are completed, the rest
 * of them on Drain(). init() also creates the stream that encode() builds its pictures from, so it
 * comes first. The last two tests use the task pool alone, with a session that is never opened.
 */
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/encodingpipeline.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;

// A pipeline set up as the hardware encoder filter sets it up for a raw stream.
class Encoding : public ::testing::Test {
protected:
    void TearDown() override { standin::reset(); }

    // The default gop_ref_dist of 1 means no B pictures. The text printed by Init goes to report,
    // which the tests show when Init fails.
    mfxStatus init(unsigned w, unsigned h, mfxU16 gop_ref_dist = 1, mfxU16 gop = 0) {
        stream = raw_video(w, h);
        p.bUseHWLib = true;
        p.nTargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
        p.CodecId = MFX_CODEC_AVC;
        p.ColorFormat = MFX_FOURCC_YV12;
        p.nPicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        // Source and destination sizes are set alike because Init refuses a pair that differs.
        p.nWidth = p.nDstWidth = static_cast<mfxU16>(w);
        p.nHeight = p.nDstHeight = static_cast<mfxU16>(h);
        p.dFrameRate = 25;
        p.nBitRate = 500;
        p.numViews = 1;
        // sParams has to be complete before Init, which sizes the surfaces by it. Its time base of
        // 1/90000 is the one raw_video() gives the stream by default.
        pipeline.sParams.GopSize = gop;
        pipeline.sParams.GopRefDist = gop_ref_dist;
        pipeline.sParams.RateControlMethod = MFX_RATECONTROL_CBR;
        pipeline.sParams.tb_num = 1;
        pipeline.sParams.tb_den = 90000;
        testing::internal::CaptureStdout();
        mfxStatus const sts = pipeline.Init(&p);
        report = testing::internal::GetCapturedStdout();
        return sts;
    }

    // Picture n is stamped n * 3600, 1/25 s apart at 90 kHz, and its gradient is shifted by 4 * n:
    // picture 2 has time 7200 and shift 8.
    mfxStatus encode(int n, bool kf = false) { return pipeline.EncodeFrame(raw_picture(stream, n * 3600, n), kf); }

    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream;
    sInputParams p;
    CEncodingPipeline pipeline;
    std::string report;
};

// An input size with the values expected from it: the height rounded up to a multiple of 16, and
// the bytes in each task's buffer.
struct SizeCase {
    unsigned w;
    unsigned h;
    mfxU16 frame_height;
    mfxU32 task_buffer;
};

class EncodingSizes : public Encoding, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EncodingSizes, FramesAreAlignedAndTaskBuffersHoldFourBytesAPixel) {
    ASSERT_EQ(init(GetParam().w, GetParam().h), MFX_ERR_NONE) << report;
    mfxFrameInfo const& fi = pipeline.encoder_params().mfx.FrameInfo;
    EXPECT_EQ(fi.Width, GetParam().w);
    // 1080 is rounded up to 1088, while 720 is already 45 x 16 and stays. The crop keeps the input
    // size, so a decoder shows no padding lines.
    EXPECT_EQ(fi.Height, GetParam().frame_height);
    EXPECT_EQ(fi.CropW, GetParam().w);
    EXPECT_EQ(fi.CropH, GetParam().h);
    EXPECT_EQ(fi.FrameRateExtN, 25u);
    CEncTaskPool const& pool = pipeline.task_pool();
    ASSERT_EQ(pool.size(), 8u);
    // Task 7 is the last of the eight, so its buffer shows that allocation reached the end of the
    // pool. The size counts aligned lines: 1920 x 1088 x 4 = 8355840.
    EXPECT_EQ(pool.task(7).mfxBS.MaxLength, GetParam().task_buffer);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EncodingSizes,
                         ::testing::Values(SizeCase{1920, 1080, 1088, 8355840}, SizeCase{1280, 720, 720, 3686400}));

// The encoder's own suggestion and one surface for each further task in flight.
TEST_F(Encoding, SurfacesCoverWhatTheEncoderHoldsAndTheTasksInFlight) {
    ASSERT_EQ(init(64, 48, 1), MFX_ERR_NONE) << report;
    EXPECT_EQ(pipeline.surface_count(), 4);
    // Uses the p that init() filled and a copy of sParams, so GopRefDist is the only difference
    // between the two pipelines.
    CEncodingPipeline other;
    other.sParams = pipeline.sParams;
    other.sParams.GopRefDist = 4;
    testing::internal::CaptureStdout();
    ASSERT_EQ(other.Init(&p), MFX_ERR_NONE);
    testing::internal::GetCapturedStdout();
    // Raising GopRefDist from 1 to 4 adds three surfaces, from 4 to 7: an encoder has to hold back
    // pictures that wait for a later reference.
    EXPECT_EQ(other.surface_count(), 7);
}

TEST_F(Encoding, TheExtraDataIsTheParameterSetsAtTheirOwnLengths) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    auto const& extra = pipeline.GetExtraDataBuffer();
    ASSERT_GT(extra.size(), 8u);
    // The upper bound would catch extra data returned with the unused rest of a larger buffer.
    EXPECT_LT(extra.size(), 100u);
    // A four-byte start code, then 0x67, whose low five bits are 7, the NAL type of a sequence
    // parameter set.
    EXPECT_EQ(std::vector<uint8_t>(extra.begin(), extra.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    size_t pps = 0;
    // Starts at 4 to pass over the first start code, so pps stays 0 if there is no second one. The
    // bound i + 4 < size keeps extra[pps + 4] inside the data; its 0x68 is NAL type 8, a picture
    // parameter set.
    for (size_t i = 4; i + 4 < extra.size(); ++i)
        if (extra[i] == 0 && extra[i + 1] == 0 && extra[i + 2] == 0 && extra[i + 3] == 1)
            pps = i;
    ASSERT_GT(pps, 0u);
    EXPECT_EQ(extra[pps + 4], 0x68);
}

// Eight tasks: a frame leaves when the ninth picture finds them all in flight, and the
// frames leave in the order the pictures came.
TEST_F(Encoding, FramesLeaveWhenEveryTaskIsInFlight) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    for (int n = 0; n < 8; ++n)
        ASSERT_EQ(encode(n), MFX_ERR_NONE);
    EXPECT_TRUE(pipeline.GetMs().empty());
    ASSERT_EQ(encode(8), MFX_ERR_NONE);
    ASSERT_EQ(pipeline.GetMs().size(), 1u);
    EXPECT_EQ(pipeline.GetMs()[0].pts, 0);
    EXPECT_TRUE(pipeline.GetMs()[0].flag);
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    auto const& frames = pipeline.GetMs();
    // Drain appends to the same list and nothing has cleared it, so the frame that left earlier is
    // counted too: 1 + 8.
    ASSERT_EQ(frames.size(), 9u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].pts, static_cast<int64_t>(i) * 3600);
        // A decode time after the presentation time could not be muxed.
        EXPECT_LE(frames[i].dts, frames[i].pts);
    }
}

TEST_F(Encoding, AForcedPictureIsAnIdrPicture) {
    // A GOP of 100 is far longer than the six pictures, so a key picture at 3 can only come from
    // the forced flag.
    ASSERT_EQ(init(64, 48, 1, 100), MFX_ERR_NONE) << report;
    for (int n = 0; n < 6; ++n)
        ASSERT_EQ(encode(n, n == 3), MFX_ERR_NONE);
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    auto const& frames = pipeline.GetMs();
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint8_t> const bytes(frames[i].data.get(), frames[i].data.get() + frames[i].size);
        // The flag is what the pipeline reports and has_idr() looks at the coded bytes; the two
        // have to agree for each frame.
        EXPECT_EQ(frames[i].flag, i == 0 || i == 3) << "frame " << i;
        EXPECT_EQ(has_idr(bytes), i == 0 || i == 3) << "frame " << i;
    }
}

TEST_F(Encoding, TheFramesDecodeToThePictures) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    for (int n = 0; n < 5; ++n)
        ASSERT_EQ(encode(n), MFX_ERR_NONE);
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    std::vector<std::vector<uint8_t>> coded;
    for (auto const& f : pipeline.GetMs())
        coded.emplace_back(f.data.get(), f.data.get() + f.size);
    auto const& extra = pipeline.GetExtraDataBuffer();
    auto const pictures =
        ffmpeg_pictures(AV_CODEC_ID_H264, coded, {reinterpret_cast<char const*>(extra.data()), extra.size()});
    ASSERT_EQ(pictures.size(), 5u);
    // Content number 4 is the last picture encoded; its timestamp of 0 does not matter, as only
    // bytes are compared.
    auto const original = bytes_of(*raw_picture(stream, 0, 4));
    int worst = 0;
    // Only luma is compared, chroma being a constant 128. The brightest sample is 63 + 47 + 16 =
    // 126, so the gradient does not wrap, and coding loss is allowed up to a difference of 39.
    for (size_t i = 0; i < 64 * 48; ++i)
        worst = std::max(worst, std::abs(pictures[4][i] - original[i]));
    EXPECT_LT(worst, 40);
}

TEST_F(Encoding, APacketWithoutAWholePictureSubmitsNothing) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    // A 64x48 picture takes 3072 + 2 x 768 = 4608 bytes. An empty packet and one with room for
    // luma alone are both too short, and the empty list after Drain shows that neither became a
    // frame.
    EXPECT_EQ(pipeline.EncodeFrame(make_packet(stream, 0, 0), false), MFX_ERR_MORE_DATA);
    EXPECT_EQ(pipeline.EncodeFrame(make_packet(stream, 0, 64 * 48), false), MFX_ERR_MORE_DATA);
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    EXPECT_TRUE(pipeline.GetMs().empty());
}

TEST_F(Encoding, NothingIsEncodedBeforeInit) {
    // init() is not called here, so the stream has to be made by hand for encode() to build a
    // picture.
    stream = raw_video(64, 48);
    EXPECT_EQ(encode(0), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(pipeline.Init(nullptr), MFX_ERR_NULL_PTR);
}

// An encoder that asks for more room than a task has gets a grown task buffer, of the
// size it gives times its multiplier.
TEST_F(Encoding, ATaskBufferGrowsToWhatTheEncoderAsksFor) {
    standin::set_encoder_buffer_kb(70000);
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    testing::internal::CaptureStdout();
    EXPECT_EQ(encode(0), MFX_ERR_NONE);
    testing::internal::GetCapturedStdout();
    // A 64x48 task starts with 64 x 48 x 4 = 12288 bytes. 70000 does not fit the 16-bit buffer
    // size field, hence the multiplier; in units of 1000 bytes it comes to 70000000.
    EXPECT_EQ(pipeline.task_pool().task(0).mfxBS.MaxLength, 70000000u);
    standin::reset();
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    // The picture sent while the buffer was too small still gives exactly one frame: growing the
    // buffer neither loses nor repeats it.
    EXPECT_EQ(pipeline.GetMs().size(), 1u);
}

TEST_F(Encoding, ALostDeviceFailsTheFrame) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    // Set after init(), so the failure meets the encode call. EncodeFrame returns the status as it
    // is and prints it as -17.
    standin::fail("MFXVideoENCODE_EncodeFrameAsync", MFX_ERR_DEVICE_FAILED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(encode(0), MFX_ERR_DEVICE_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Return on error: error code -17,"), std::string::npos);
}

TEST_F(Encoding, ABusyDeviceIsWaitedFor) {
    ASSERT_EQ(init(64, 48), MFX_ERR_NONE) << report;
    standin::fail("MFXVideoENCODE_EncodeFrameAsync", MFX_WRN_DEVICE_BUSY, 1, 3);
    // The busy warning never reaches the caller: EncodeFrame repeats the call itself and returns
    // MFX_ERR_NONE.
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(encode(n), MFX_ERR_NONE);
    ASSERT_EQ(pipeline.Drain(), MFX_ERR_NONE);
    EXPECT_EQ(pipeline.GetMs().size(), 3u);
}

// There is no resize stage: the encoded size must be the input's.
TEST_F(Encoding, AnotherDestinationSizeIsRefused) {
    // p is filled directly, since init() would make both sizes equal. Only the width differs,
    // which is enough for the refusal.
    p.nWidth = 64;
    p.nHeight = 48;
    p.nDstWidth = 32;
    p.nDstHeight = 48;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pipeline.Init(&p), MFX_ERR_UNSUPPORTED);
    testing::internal::GetCapturedStdout();
}

TEST(EncodeTasks, APoolWithoutTasksOrBufferIsRefused) {
    MFXVideoSession session;
    std::vector<Packet> out;
    CEncTaskPool pool;
    testing::internal::CaptureStdout();
    // A zero count or size and a null session give different errors, and each refusal leaves the
    // pool empty.
    EXPECT_EQ(pool.Init(&session, 0, 100, &out), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(pool.Init(&session, 8, 0, &out), MFX_ERR_UNDEFINED_BEHAVIOR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pool.Init(nullptr, 8, 100, &out), MFX_ERR_NULL_PTR);
    EXPECT_EQ(pool.size(), 0u);
    sTask* task = nullptr;
    // A pool whose Init was refused answers as uninitialised, which is distinct from the
    // MFX_ERR_NOT_FOUND of a full pool.
    EXPECT_EQ(pool.GetFreeTask(&task), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(pool.SynchronizeFirstTask(), MFX_ERR_NOT_INITIALIZED);
}

TEST(EncodeTasks, WithEveryTaskInFlightNoneIsFree) {
    MFXVideoSession session;
    std::vector<Packet> out;
    CEncTaskPool pool;
    ASSERT_EQ(pool.Init(&session, 3, 16, &out), MFX_ERR_NONE);
    // Its address serves only as a non-null sync point that marks a task as in flight; no
    // operation stands behind it, so the test never synchronises.
    int token = 0;
    for (int i = 0; i < 3; ++i) {
        sTask* task = nullptr;
        ASSERT_EQ(pool.GetFreeTask(&task), MFX_ERR_NONE);
        task->EncSyncP = reinterpret_cast<mfxSyncPoint>(&token);
    }
    // The valid indices are 0 to 2; an index equal to the pool size means that no task is free,
    // and GetFreeTask reports this as MFX_ERR_NOT_FOUND.
    EXPECT_EQ(pool.GetFreeTaskIndex(), 3u);
    sTask* task = nullptr;
    EXPECT_EQ(pool.GetFreeTask(&task), MFX_ERR_NOT_FOUND);
    EXPECT_EQ(pool.GetFreeTask(nullptr), MFX_ERR_NULL_PTR);
    pool.Close();
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
