/*
 * Exercises the Media SDK helper functions on plain structures in memory, with no session or
 * device. Bitstream tests share a fixture that owns one small buffer, while the conversion and
 * parsing tests mostly run from tables of inputs and expected answers. Failing calls are checked
 * twice over: for the status they return and for what they leave untouched, often by planting a
 * marker value first. Where a helper reports failure on standard output, the test captures that
 * text so that it can be inspected or dropped.
 */
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/hw/mfxutils.hpp"

namespace {

// A bitstream of eight bytes, released with the test.
class MfxBitstream : public ::testing::Test {
protected:
    // ASSERT stops the test here if the buffer is not made, so the bodies may write through
    // bs.Data without checking it.
    void SetUp() override { ASSERT_EQ(InitMfxBitstream(&bs, 8), MFX_ERR_NONE); }
    void TearDown() override { WipeMfxBitstream(&bs); }

    // Zeroed on construction, so SetUp hands over a record that owns no buffer yet.
    mfxBitstream bs{};
};

// The start state has two consumed bytes and six unread ones, 2 + 6 = 8, so the buffer is full and
// the move to offset 0 can be seen.
TEST_F(MfxBitstream, ExtendingKeepsTheUnreadBytesAndMovesThemToTheStart) {
    // Copies exactly the eight characters; the literal's terminating zero would not fit.
    std::memcpy(bs.Data, "xxabcdef", 8);
    bs.DataOffset = 2;
    bs.DataLength = 6;
    ASSERT_EQ(ExtendMfxBitstream(&bs, 16), MFX_ERR_NONE);
    EXPECT_EQ(bs.MaxLength, 16u);
    EXPECT_EQ(bs.DataOffset, 0u);
    // The length is given explicitly because the bytes in the buffer have no terminator. Comparing
    // all six shows that "xx" was dropped and nothing after it was lost.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bs.Data), 6), "abcdef");
}

// Asking for the present size of 8 counts as a failure, not as a request already met, so a caller
// has to ask for more than MaxLength.
TEST_F(MfxBitstream, ExtendingToNoMoreThanItHasFailsAndLeavesItAlone) {
    mfxU8* const before = bs.Data;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ExtendMfxBitstream(&bs, 8), MFX_ERR_UNSUPPORTED);
    // The number in the message is the numeric value of MFX_ERR_UNSUPPORTED, which is -3.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nReturn on error: error code -3,\t"), std::string::npos);
    EXPECT_EQ(bs.Data, before);
    EXPECT_EQ(bs.MaxLength, 8u);
}

TEST_F(MfxBitstream, AnEmptyBufferIsRefusedAndTheOldOneKept) {
    mfxU8* const before = bs.Data;
    // Captured only to keep any message out of the test log; the text is not compared here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitMfxBitstream(&bs, 0), MFX_ERR_NOT_INITIALIZED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bs.Data, before);
    EXPECT_EQ(InitMfxBitstream(nullptr, 8), MFX_ERR_NULL_PTR);
    EXPECT_EQ(ExtendMfxBitstream(nullptr, 8), MFX_ERR_NULL_PTR);
    // Wiping null has no status to check: the test passes if the call returns. This lets cleanup
    // code wipe without testing the pointer first.
    WipeMfxBitstream(nullptr);
}

// 0xFFFF is the answer for "no free surface", so it can never serve as a real index.
TEST(FreeSurfaces, TheLowestUnlockedSurfaceIsFree) {
    std::vector<mfxFrameSurface1> pool(3);
    for (auto& s : pool)
        s.Data.Locked = 1;
    EXPECT_EQ(GetFreeSurfaceIndex(pool.data(), 3), 0xFFFF);
    // Surfaces 1 and 2 are now both free. The answer 1 shows that the search runs from the front
    // and does not depend on the order of release.
    pool[2].Data.Locked = 0;
    pool[1].Data.Locked = 0;
    EXPECT_EQ(GetFreeSurfaceIndex(pool.data(), 3), 1);
    // With a surface already free, the waiting variant gives the same index as the plain search.
    EXPECT_EQ(GetFreeSurface(pool.data(), 3), 1);
    EXPECT_EQ(GetFreeSurfaceIndex(nullptr, 3), 0xFFFF);
    EXPECT_EQ(GetFreeSurfaceIndex(pool.data(), 0), 0xFFFF);
}

// A pool that cannot have a free surface is not waited on for minutes.
TEST(FreeSurfaces, AnEmptyPoolIsAnsweredAtOnce) {
    // The steady clock is used because a change of the wall clock during the test must not alter
    // the measured time.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetFreeSurface(nullptr, 4), 0xFFFF);
    // The one surface is zeroed and therefore unlocked, yet a count of 0 must still give 0xFFFF:
    // the count decides how far the pool is read, not the pointer.
    std::vector<mfxFrameSurface1> pool(1);
    EXPECT_EQ(GetFreeSurface(pool.data(), 0), 0xFFFF);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A rate with the numerator and denominator it must turn into.
struct RateCase {
    double rate;
    mfxU32 n;
    mfxU32 d;
};

class FrameRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameRates, BecomeTheFractionTheEncoderExpects) {
    mfxU32 n = 0;
    mfxU32 d = 0;
    ASSERT_EQ(ConvertFrameRate(GetParam().rate, &n, &d), MFX_ERR_NONE);
    EXPECT_EQ(n, GetParam().n);
    EXPECT_EQ(d, GetParam().d);
}

// Rates near an NTSC value snap to the exact fraction: 29.97 and 30000.0 / 1001 = 29.97003 both
// become 30000/1001. Whole rates get the denominator 1. Others are scaled by 10000 and not
// reduced, so 12.5 becomes 125000/10000 rather than 25/2.
INSTANTIATE_TEST_SUITE_P(Rates, FrameRates,
                         ::testing::Values(RateCase{25, 25, 1}, RateCase{29.97, 30000, 1001},
                                           RateCase{30000.0 / 1001, 30000, 1001}, RateCase{23.976, 24000, 1001},
                                           RateCase{59.94, 60000, 1001}, RateCase{12.5, 125000, 10000},
                                           RateCase{29.0, 29, 1}));

// This plain test can share its suite name with the parameterised fixture because the instances of
// that one are registered under "Rates/FrameRates".
TEST(FrameRates, NullOutputsAndUnusableRatesAreRefused) {
    mfxU32 n = 7;
    mfxU32 d = 7;
    EXPECT_EQ(ConvertFrameRate(25, nullptr, &d), MFX_ERR_NULL_PTR);
    EXPECT_EQ(ConvertFrameRate(-1, &n, &d), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(ConvertFrameRate(1e9, &n, &d), MFX_ERR_UNSUPPORTED);
    // The marker 7 survives both refusals, so a caller's earlier numerator is kept when a rate is
    // rejected.
    EXPECT_EQ(n, 7u);
    EXPECT_DOUBLE_EQ(CalculateFrameRate(30000, 1001), 30000.0 / 1001);
    // A zero denominator gives the rate 0 instead of a division by zero.
    EXPECT_EQ(CalculateFrameRate(25, 0), 0);
}

// The inputs of one bitrate calculation and the expected result in kbit/s, held in 16 bits like
// the encoder's own field.
struct BitrateCase {
    mfxU32 codec;
    mfxU32 usage;
    mfxU32 width;
    mfxU32 height;
    double rate;
    mfxU16 kbps;
};

class DefaultBitrates : public ::testing::TestWithParam<BitrateCase> {};

// Usage changes the result at equal size and rate: AVC at 1920 x 1080 and 25 frames gives 3599 for
// usage 4 but 2399 for usage 7, about two thirds. A width of 0 gives 0.
TEST_P(DefaultBitrates, FollowSizeRateAndUsage) {
    auto const& c = GetParam();
    EXPECT_EQ(CalculateDefaultBitrate(c.codec, c.usage, c.width, c.height, c.rate), c.kbps);
}

// The last case computes 480000 kbit/s, which the 16-bit field holds only as its maximum.
INSTANTIATE_TEST_SUITE_P(Codecs, DefaultBitrates,
                         ::testing::Values(BitrateCase{MFX_CODEC_AVC, 4, 1920, 1080, 25, 3599},
                                           BitrateCase{MFX_CODEC_AVC, 4, 1280, 720, 29, 3217},
                                           BitrateCase{MFX_CODEC_AVC, 1, 3840, 2160, 60, 13841},
                                           BitrateCase{MFX_CODEC_AVC, 7, 1920, 1080, 25, 2399},
                                           BitrateCase{MFX_CODEC_MPEG2, 4, 720, 576, 25, 7500},
                                           BitrateCase{MFX_CODEC_AVC, 4, 0, 1080, 25, 0},
                                           BitrateCase{MFX_CODEC_MPEG2, 1, 3840, 2160, 60, 65535}));

TEST(PartiallyLinearFNC, AnExistingAbscissaKeepsItsFirstOrdinate) {
    PartiallyLinearFNC f;
    // Without points there is nothing to interpolate, and the answer is 0.
    EXPECT_EQ(f.at(5), 0);
    f.AddPair(0, 0);
    f.AddPair(10, 100);
    // The second pair for 10 must be ignored. Had it replaced the first, the value at 5 would be
    // 250 instead of 50.
    f.AddPair(10, 500);
    EXPECT_DOUBLE_EQ(f.at(5), 50);
    // Outside the points the nearest segment is continued: its slope is 100 / 10 = 10, so 20 gives
    // 200 and -10 gives -100.
    EXPECT_DOUBLE_EQ(f.at(20), 200);
    EXPECT_DOUBLE_EQ(f.at(-10), -100);
}

TEST(ApiVersions, TheHighestFeatureWins) {
    // Starts from a fresh feature set on every call, so no flag carries over from one case to the
    // next.
    auto minor = [](auto set) {
        APIChangeFeatures f;
        set(f);
        mfxVersion const v = getMinimalRequiredVersion(f);
        // EXPECT is needed here: ASSERT returns without a value, which a lambda that returns the
        // minor version does not allow.
        EXPECT_EQ(v.Major, 1);
        return v.Minor;
    };
    EXPECT_EQ(minor([](APIChangeFeatures&) {}), 1);
    EXPECT_EQ(minor([](APIChangeFeatures& f) { f.MVCDecode = true; }), 3);
    EXPECT_EQ(minor([](APIChangeFeatures& f) { f.ViewOutput = f.LowLatency = true; }), 4);
    EXPECT_EQ(minor([](APIChangeFeatures& f) { f.IntraRefresh = true; }), 6);
    EXPECT_EQ(minor([](APIChangeFeatures& f) { f.LookAheadBRC = f.JpegEncode = true; }), 7);
    EXPECT_EQ(minor([](APIChangeFeatures& f) { f.AudioDecode = f.MVCEncode = true; }), 8);
}

TEST(ExtBuffers, TheFirstMatchingBufferIsFound) {
    mfxExtBuffer a{MFX_EXTBUFF_VPP_DONOTUSE, sizeof(mfxExtBuffer)};
    mfxExtBuffer b{MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof(mfxExtBuffer)};
    // The leading null entry must be skipped, not dereferenced, before the search can reach the
    // real buffers.
    mfxExtBuffer* list[] = {nullptr, &a, &b};
    EXPECT_EQ(GetExtBuffer(list, 3, MFX_EXTBUFF_CODING_OPTION_SPSPPS), &b);
    // With a count of 2 the search ends before index 2, where the wanted buffer stands, so it is
    // not found.
    EXPECT_EQ(GetExtBuffer(list, 2, MFX_EXTBUFF_CODING_OPTION_SPSPPS), nullptr);
    EXPECT_EQ(GetExtBuffer(nullptr, 3, MFX_EXTBUFF_VPP_DONOTUSE), nullptr);
}

// The bytes of one frame, the status expected from parsing them and the picture structure expected
// afterwards.
struct MjpegCase {
    std::vector<mfxU8> bytes;
    mfxStatus status;
    mfxU16 pic_struct;
};

class MjpegFrames : public ::testing::TestWithParam<MjpegCase> {};

TEST_P(MjpegFrames, TellTheirFieldOrder) {
    // Copied because the bitstream needs a writable pointer and the test parameter is const. The
    // vector must outlive the parse, since bs only borrows its memory.
    std::vector<mfxU8> bytes = GetParam().bytes;
    mfxBitstream bs{};
    bs.Data = bytes.data();
    bs.DataLength = static_cast<mfxU32>(bytes.size());
    bs.MaxLength = bs.DataLength;
    // A marker that matches none of the parsed results. Cases that end in MFX_ERR_MORE_DATA expect
    // it back, which proves that the field was not written.
    bs.PicStruct = 0xABCD;
    EXPECT_EQ(MJPEG_AVI_ParsePicStruct(&bs), GetParam().status);
    EXPECT_EQ(bs.PicStruct, GetParam().pic_struct);
}

// Builds one stray byte, the JPEG start marker FF D8, then an APP0 segment (FF E0) with its length
// and the tag "AVI1". The field order is the last byte, at index 11.
std::vector<mfxU8> avi1(mfxU8 order) {
    return {0x00, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', order};
}

// An order byte of 0, 1 or 2 selects a structure, and 9 gives unknown. A frame without an AVI1
// segment is also unknown but still succeeds. Data that ends before the order byte, or never shows
// a start marker, asks for more data.
INSTANTIATE_TEST_SUITE_P(
    Frames, MjpegFrames,
    ::testing::Values(
        MjpegCase{avi1(0), MFX_ERR_NONE, MFX_PICSTRUCT_PROGRESSIVE},
        MjpegCase{avi1(1), MFX_ERR_NONE, MFX_PICSTRUCT_FIELD_TFF},
        MjpegCase{avi1(2), MFX_ERR_NONE, MFX_PICSTRUCT_FIELD_BFF},
        MjpegCase{avi1(9), MFX_ERR_NONE, MFX_PICSTRUCT_UNKNOWN},
        MjpegCase{{0x12, 0xFF, 0xD8, 0xFF, 0xDB, 0, 0}, MFX_ERR_NONE, MFX_PICSTRUCT_UNKNOWN},
        MjpegCase{{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'}, MFX_ERR_NONE, MFX_PICSTRUCT_UNKNOWN},
        MjpegCase{{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1'}, MFX_ERR_MORE_DATA, 0xABCD},
        MjpegCase{{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, MFX_ERR_MORE_DATA, 0xABCD},
        MjpegCase{{0x01, 0x02, 0x03}, MFX_ERR_MORE_DATA, 0xABCD}));

// Bytes before the data offset were read already.
TEST(MjpegFrames, OnlyTheUnreadBytesAreSearched) {
    std::vector<mfxU8> bytes = avi1(1);
    bytes.insert(bytes.end(), {0x00, 0x00});
    mfxBitstream bs{};
    bs.Data = bytes.data();
    // Of the 14 bytes, the first three, including the start marker FF D8, are skipped. The 11
    // unread ones begin at FF E0, so no start of a frame is found.
    bs.DataOffset = 3;
    bs.DataLength = static_cast<mfxU32>(bytes.size() - 3);
    bs.MaxLength = static_cast<mfxU32>(bytes.size());
    EXPECT_EQ(MJPEG_AVI_ParsePicStruct(&bs), MFX_ERR_MORE_DATA);
}

TEST(Names, OfCodesUsagesAndFormats) {
    // The code's four characters are kept, including the trailing space of "AVC ".
    EXPECT_EQ(CodecIdToStr(MFX_CODEC_AVC), "AVC ");
    EXPECT_EQ(CodecIdToStr(MFX_CODEC_MPEG2), "MPG2");
    EXPECT_STREQ(TargetUsageToStr(4), "balanced");
    EXPECT_STREQ(TargetUsageToStr(1), "quality");
    EXPECT_STREQ(TargetUsageToStr(7), "speed");
    // Two fallbacks are told apart: usage 0 is "unknown", while 3, a usage without a name of its
    // own, is "unsupported".
    EXPECT_STREQ(TargetUsageToStr(0), "unknown");
    EXPECT_STREQ(TargetUsageToStr(3), "unsupported");
    EXPECT_STREQ(ColorFormatToStr(MFX_FOURCC_NV12), "NV12");
    EXPECT_STREQ(ColorFormatToStr(MFX_FOURCC_YV12), "YUV420");
    EXPECT_STREQ(ColorFormatToStr(MFX_FOURCC_RGB4), "unsupported");
}

}  // namespace
