/*
 * Tests the allocator that keeps video frames in system memory, and the buffer allocator whose
 * memory blocks it is compared with. Frames follow one path: Init, AllocFrames to obtain ids,
 * LockFrame to turn an id into plane pointers, UnlockFrame, then FreeFrames or Close. The tests
 * check the plane layout by pointer distance and the refusals by status. They also cover sharing
 * of decoder frames and access through the C callback record.
 */
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"

#include "tessaline/hw/sysmemallocator.hpp"
#include "tessaline/hw/vaapiallocator.hpp"

namespace {

using tessaline_test::hw_helpers::frame_request;

// Frames without the external flag; the tests use this type wherever sharing between requests is
// not the subject.
constexpr mfxU16 internal_frames = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY;
// External decoder frames, the type for which a repeated request is answered with frames that
// exist already.
constexpr mfxU16 decoder_frames = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY;

class SysMem : public ::testing::Test {
protected:
    // Null is the proper argument here, as this allocator accepts no parameters.
    void SetUp() override { ASSERT_EQ(alloc.Init(nullptr), MFX_ERR_NONE); }

    SysMemFrameAllocator alloc;
};

// Rows and columns are rounded up to 32: 1920 x 1088.
TEST_F(SysMem, AnNv12FrameHasItsLumaThenItsInterleavedChroma) {
    auto r = frame_request(MFX_FOURCC_NV12, 1920, 1080, 2, internal_frames);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 2);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(response.mids[1], &data), MFX_ERR_NONE);
    // The width 1920 is already a multiple of 32, while 1080 grows to 34 * 32 = 1088. Chroma
    // therefore starts after 1920 * 1088 = 2088960 bytes.
    EXPECT_EQ(data.Pitch, 1920);
    EXPECT_EQ(data.U - data.Y, 1920 * 1088);
    EXPECT_EQ(data.V, data.U + 1);
    // Writes the very last byte of the frame: luma plus two chroma planes of 960 x 544. An
    // allocation that is too small can show up here under a memory checker.
    data.Y[1920 * 1088 + 2 * 960 * 544 - 1] = 1;
    EXPECT_EQ(alloc.UnlockFrame(response.mids[1], &data), MFX_ERR_NONE);
    // Unlocking clears the pointers and the pitch, so the caller's record no longer leads into the
    // frame.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(alloc.FreeFrames(&response), MFX_ERR_NONE);
    EXPECT_EQ(response.mids, nullptr);
}

TEST_F(SysMem, AYv12FrameHasVBeforeU) {
    auto r = frame_request(MFX_FOURCC_YV12, 1920, 1080, 1, internal_frames);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(response.mids[0], &data), MFX_ERR_NONE);
    // V follows the 1920 * 1088 = 2088960 luma bytes, and U follows V after one quarter-size plane
    // of 960 * 544 = 522240 bytes.
    EXPECT_EQ(data.V - data.Y, 2088960);
    EXPECT_EQ(data.U - data.V, 522240);
    alloc.FreeFrames(&response);
}

TEST_F(SysMem, DecoderFramesOfOneSizeAreShared) {
    auto r = frame_request(MFX_FOURCC_NV12, 64, 48, 4, decoder_frames);
    mfxFrameAllocResponse first{};
    mfxFrameAllocResponse second{};
    ASSERT_EQ(alloc.AllocFrames(&r, &first), MFX_ERR_NONE);
    ASSERT_EQ(alloc.AllocFrames(&r, &second), MFX_ERR_NONE);
    // Both responses name the same list of ids, so the four frames now have two users.
    EXPECT_EQ(first.mids, second.mids);
    // Same size, but five frames where the shared set has four. The set is not extended; the
    // request fails.
    auto bigger = frame_request(MFX_FOURCC_NV12, 64, 48, 5, decoder_frames);
    mfxFrameAllocResponse third{};
    EXPECT_EQ(alloc.AllocFrames(&bigger, &third), MFX_ERR_MEMORY_ALLOC);
    // The first release only gives up one use. The list stays in place and the frames can still be
    // locked through the second response.
    EXPECT_EQ(alloc.FreeFrames(&first), MFX_ERR_NONE);
    EXPECT_NE(first.mids, nullptr);
    mfxFrameData data{};
    EXPECT_EQ(alloc.LockFrame(second.mids[0], &data), MFX_ERR_NONE);
    // The last user's release frees the frames and clears the list, so a further release finds
    // nothing it knows.
    EXPECT_EQ(alloc.FreeFrames(&second), MFX_ERR_NONE);
    EXPECT_EQ(second.mids, nullptr);
    EXPECT_EQ(alloc.FreeFrames(&second), MFX_ERR_INVALID_HANDLE);
}

TEST_F(SysMem, RequestsItCannotServeAreRefused) {
    mfxFrameAllocResponse response{};
    // The type names no component that the frames come from, which is refused even though the
    // memory kind is right.
    auto no_origin = frame_request(MFX_FOURCC_NV12, 64, 48, 1, MFX_MEMTYPE_SYSTEM_MEMORY);
    EXPECT_EQ(alloc.AllocFrames(&no_origin, &response), MFX_ERR_UNSUPPORTED);
    auto video =
        frame_request(MFX_FOURCC_NV12, 64, 48, 1, MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    EXPECT_EQ(alloc.AllocFrames(&video, &response), MFX_ERR_UNSUPPORTED);
    auto p010 = frame_request(MFX_FOURCC_P010, 64, 48, 1, internal_frames);
    EXPECT_EQ(alloc.AllocFrames(&p010, &response), MFX_ERR_UNSUPPORTED);
    // Zero frames is a failed allocation, not an empty success.
    auto none = frame_request(MFX_FOURCC_NV12, 64, 48, 0, internal_frames);
    EXPECT_EQ(alloc.AllocFrames(&none, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(alloc.AllocFrames(nullptr, &response), MFX_ERR_MEMORY_ALLOC);
    // The refused requests gave the response no frames, so there is nothing registered to free.
    EXPECT_EQ(alloc.FreeFrames(&response), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(alloc.FreeFrames(nullptr), MFX_ERR_INVALID_HANDLE);
}

// 65535 x 65535 pictures would need more than the 32-bit buffer size holds; the sizes
// must not wrap into a small buffer.
TEST_F(SysMem, APictureTooLargeForAnyBufferIsRefused) {
    // Rounding up gives 65536 in both directions. At 4 bytes a pixel that is 2^34 bytes, whose low
    // 32 bits are 0, so a wrapped size would look tiny.
    auto huge = frame_request(MFX_FOURCC_RGB4, 65535, 65535, 1, internal_frames);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(alloc.AllocFrames(&huge, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
}

TEST_F(SysMem, ABufferWithoutTheFrameTagIsNoFrame) {
    SysMemBufferAllocator buffers;
    mfxMemId mid = nullptr;
    // A valid buffer, but one that was not made by AllocFrames. LockFrame must check the tag
    // before it reads frame data from it.
    ASSERT_EQ(buffers.AllocBuffer(128, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
    mfxFrameData data{};
    EXPECT_EQ(alloc.LockFrame(mid, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(buffers.FreeBuffer(mid), MFX_ERR_NONE);
}

TEST_F(SysMem, CloseReleasesEveryFrameOnce) {
    auto r = frame_request(MFX_FOURCC_NV12, 64, 48, 3, internal_frames);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    mfxMemId const first = response.mids[0];  // Close frees the response's list of ids
    EXPECT_EQ(alloc.Close(), MFX_ERR_NONE);
    // The id now refers to released memory, so the call has to fail on the allocator's state
    // before it looks at the id or the null data pointer.
    EXPECT_EQ(alloc.LockFrame(first, nullptr), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(alloc.Init(nullptr), MFX_ERR_NONE);
    // Closing after a new Init must find no trace of the earlier frames, or they would be released
    // twice.
    EXPECT_EQ(alloc.Close(), MFX_ERR_NONE);
}

TEST(SysMemInit, TakesNoParameters) {
    SysMemFrameAllocator alloc;
    vaapiAllocatorParams params;
    // Parameters meant for another allocator are refused, and the allocator stays uninitialised,
    // as the next request shows.
    EXPECT_EQ(alloc.Init(&params), MFX_ERR_NOT_INITIALIZED);
    auto r = frame_request(MFX_FOURCC_NV12, 64, 48, 1, internal_frames);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NOT_INITIALIZED);
}

// The SDK calls back through the record, whose context is the allocator.
TEST(SysMemRecord, CallbacksReachTheAllocator) {
    SysMemFrameAllocator alloc;
    alloc.Init(nullptr);
    // The allocator is itself the C record, so a plain reference is enough to reach the callbacks.
    mfxFrameAllocator& record = alloc;
    auto r = frame_request(MFX_FOURCC_NV12, 64, 48, 1, internal_frames);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(record.Alloc(record.pthis, &r, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    EXPECT_EQ(record.Lock(record.pthis, response.mids[0], &data), MFX_ERR_NONE);
    // System memory frames have no device handle to give out.
    EXPECT_EQ(record.GetHDL(record.pthis, response.mids[0], nullptr), MFX_ERR_UNSUPPORTED);
    // Without a context the callback cannot find its allocator. The response is left as it was, so
    // the next call can still free it.
    EXPECT_EQ(record.Free(nullptr, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(record.Free(record.pthis, &response), MFX_ERR_NONE);
}

TEST(SysMemBuffers, AreTaggedSystemMemory) {
    SysMemBufferAllocator buffers;
    mfxMemId mid = nullptr;
    EXPECT_EQ(buffers.AllocBuffer(16, MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(buffers.AllocBuffer(16, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr), MFX_ERR_NULL_PTR);
    ASSERT_EQ(buffers.AllocBuffer(16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
    mfxU8* p = nullptr;
    ASSERT_EQ(buffers.LockBuffer(mid, &p), MFX_ERR_NONE);
    // The id points at a header in front of the data, and the data starts 32 bytes after it.
    EXPECT_EQ(p - static_cast<mfxU8*>(mid), 32);
    EXPECT_EQ(p[15], 0);
    // Zeroed memory has no buffer tag. The alignment and the spare length keep a header check
    // inside the array.
    alignas(32) mfxU8 not_a_buffer[64] = {};
    EXPECT_EQ(buffers.LockBuffer(not_a_buffer, &p), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.UnlockBuffer(nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.FreeBuffer(mid), MFX_ERR_NONE);
}

}  // namespace
