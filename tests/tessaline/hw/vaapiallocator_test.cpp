/*
 * Tests the allocator that keeps frames in VA-API surfaces and coded buffers, together with the
 * translation of status codes and formats. A display comes first and is passed in through the
 * parameters; after that frames are allocated, locked for access by the processor, unlocked and
 * freed. Library failures are set up by name through the standin controls and cleared after each
 * fixture test. Plane positions are compared as distances between pointers, so the tests do not
 * depend on where an image is mapped.
 */
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/sysmemallocator.hpp"
#include "tessaline/hw/vaapiallocator.hpp"
#include "tessaline/hw/vaapidevice.hpp"

namespace {

// The default request type of this file: frames from a decoder, in video memory.
constexpr mfxU16 decoder_target = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;

mfxFrameAllocRequest request(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 frames, mfxU16 type = decoder_target) {
    return tessaline_test::hw_helpers::frame_request(fourcc, w, h, frames, type);
}

// An allocator on a display of the graphics device.
class Vaapi : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocator only borrows this display, so it must be set before Init and stay open
        // while surfaces exist.
        params.m_dpy = display.GetVADisplay();
        ASSERT_EQ(alloc.Init(&params), MFX_ERR_NONE);
    }
    // Clears failures that a test set up, so that none can reach the next test.
    void TearDown() override { standin::reset(); }

    // Declared before the allocator and thus destroyed after it: surfaces still held by alloc can
    // be released on an open display.
    DRMLibVA display;
    vaapiAllocatorParams params;
    vaapiFrameAllocator alloc;
};

TEST_F(Vaapi, Nv12FramesAreSurfacesOfTheRequestedSize) {
    auto r = request(MFX_FOURCC_NV12, 1920, 1088, 10);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 10);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(response.mids[9], &data), MFX_ERR_NONE);
    // The driver may pad rows, so the pitch is only bounded from below, and the chroma offset is
    // computed from the pitch rather than from the width.
    EXPECT_GE(data.Pitch, 1920);
    EXPECT_EQ(data.U - data.Y, data.Pitch * 1088);
    EXPECT_EQ(data.V, data.U + 1);
    data.Y[0] = 7;
    EXPECT_EQ(alloc.UnlockFrame(response.mids[9], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);
    // Locking again must show the byte written before, which proves that the mapping reaches the
    // surface itself and not a copy that is thrown away.
    ASSERT_EQ(alloc.LockFrame(response.mids[9], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y[0], 7);
    alloc.UnlockFrame(response.mids[9], &data);
    mfxHDL handle = nullptr;
    EXPECT_EQ(alloc.GetFrameHDL(response.mids[9], &handle), MFX_ERR_NONE);
    // The handle is the pointer stored in the frame's record, not the id that the allocator
    // returned.
    EXPECT_EQ(handle, static_cast<vaapiMemId*>(response.mids[9])->m_surface);
    EXPECT_EQ(alloc.FreeFrames(&response), MFX_ERR_NONE);
    EXPECT_EQ(response.NumFrameActual, 0);
}

// The expected byte distances of U and V from the first plane pointer, in that order.
struct PlaneCase {
    mfxU32 fourcc;
    std::ptrdiff_t u_from_y;
    std::ptrdiff_t v_from_y;
};

// Joins the display fixture with a parameter, so every format runs on a freshly initialised
// allocator.
class VaapiPlanes : public Vaapi, public ::testing::WithParamInterface<PlaneCase> {};

// A 64 x 32 surface. RGB4 planes start at B, which shares its pointer with V (and G with U).
TEST_P(VaapiPlanes, FollowTheDerivedImage) {
    auto r = request(GetParam().fourcc, 64, 32, 1, MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(response.mids[0], &data), MFX_ERR_NONE);
    // For RGB4 the lowest address is in B, so distances are counted from there instead of from Y.
    mfxU8* const base = GetParam().fourcc == MFX_FOURCC_RGB4 ? data.B : data.Y;
    EXPECT_EQ(data.U - base, GetParam().u_from_y);
    EXPECT_EQ(data.V - base, GetParam().v_from_y);
    alloc.UnlockFrame(response.mids[0], &data);
    alloc.FreeFrames(&response);
}

// With rows of 64 bytes, luma takes 64 * 32 = 2048 bytes. NV12 has U at 2048 and V at 2049; YV12
// has V at 2048 and U one 32 x 16 plane later, at 2560. YUY2 is packed as Y U Y V, giving 1 and 3.
// In RGB4, U shares G at 1 and V shares B at 0.
INSTANTIATE_TEST_SUITE_P(Formats, VaapiPlanes,
                         ::testing::Values(PlaneCase{MFX_FOURCC_NV12, 64 * 32, 64 * 32 + 1},
                                           PlaneCase{MFX_FOURCC_YV12, 64 * 32 + 32 * 16, 64 * 32},
                                           PlaneCase{MFX_FOURCC_YUY2, 1, 3}, PlaneCase{MFX_FOURCC_RGB4, 1, 0}));

// The encoder's bitstream buffers: one coded buffer a frame, mapped at its bytes.
TEST_F(Vaapi, P8FramesAreCodedBuffers) {
    auto r = request(MFX_FOURCC_P8, 1920, 1088, 2, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(response.mids[1], &data), MFX_ERR_NONE);
    ASSERT_NE(data.Y, nullptr);
    // Touches the last byte of the expected size: 400 bytes for every 256 pixels, so 1920 * 1088 *
    // 400 / 256 = 3264000 bytes.
    data.Y[1920 * 1088 * 400 / 256 - 1] = 1;
    EXPECT_EQ(alloc.UnlockFrame(response.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(alloc.FreeFrames(&response), MFX_ERR_NONE);
}

TEST_F(Vaapi, AnUnlistedFourccLeavesTheResponseEmpty) {
    auto r = request(MFX_FOURCC_P010, 64, 32, 2);
    mfxFrameAllocResponse response{};
    // A stale count is planted so that the test can tell a cleared response from one that was
    // never written.
    response.NumFrameActual = 9;
    EXPECT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(response.NumFrameActual, 0);
}

TEST_F(Vaapi, ASystemMemoryRequestIsRefused) {
    auto r = request(MFX_FOURCC_NV12, 64, 32, 1, MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_SYSTEM_MEMORY);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_UNSUPPORTED);
}

// Surfaces that VA-API refuses come back as the translated status, with nothing left.
TEST_F(Vaapi, ARefusedSurfaceCreationLeavesNothing) {
    standin::fail("vaCreateSurfaces", VA_STATUS_ERROR_ALLOCATION_FAILED);
    auto r = request(MFX_FOURCC_NV12, 64, 32, 2);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
    // The coded buffers are created by a different VA-API call from the surfaces, so their failure
    // is tested separately. The status differs too: an invalid context becomes
    // MFX_ERR_NOT_INITIALIZED.
    standin::fail("vaCreateBuffer", VA_STATUS_ERROR_INVALID_CONTEXT, 1);
    auto coded = request(MFX_FOURCC_P8, 64, 32, 3, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    EXPECT_EQ(alloc.AllocFrames(&coded, &response), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(response.mids, nullptr);
}

TEST_F(Vaapi, AnImageOfAnotherFormatCannotBeLocked) {
    auto r = request(MFX_FOURCC_NV12, 64, 32, 1);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    auto* record = static_cast<vaapiMemId*>(response.mids[0]);
    // The record now disagrees with its surface, whose image is still NV12. LockFrame must notice
    // this, or it would set the planes for the wrong layout.
    record->m_fourcc = MFX_FOURCC_YV12;
    mfxFrameData data{};
    EXPECT_EQ(alloc.LockFrame(response.mids[0], &data), MFX_ERR_LOCK_MEMORY);
    // Unlocking is accepted even though the lock failed, so a caller may unlock on its error path.
    EXPECT_EQ(alloc.UnlockFrame(response.mids[0], &data), MFX_ERR_NONE);
    // Restored before the release so that the record describes the real surface again.
    record->m_fourcc = MFX_FOURCC_NV12;
    alloc.FreeFrames(&response);
}

TEST_F(Vaapi, AReleasedResponseIsOnlyEmptied) {
    auto r = request(MFX_FOURCC_NV12, 64, 32, 1, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(alloc.AllocFrames(&r, &response), MFX_ERR_NONE);
    // Close releases the frames itself, without needing the response.
    EXPECT_EQ(alloc.Close(), MFX_ERR_NONE);
    mfxFrameAllocResponse none{};
    // A count without a list of ids names no frames, so freeing it is an invalid handle whatever
    // the count says.
    none.NumFrameActual = 3;
    EXPECT_EQ(alloc.FreeFrames(&none), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(alloc.GetFrameHDL(nullptr, nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(alloc.LockFrame(nullptr, nullptr), MFX_ERR_INVALID_HANDLE);
}

TEST(VaapiInit, NeedsParametersWithADisplay) {
    vaapiFrameAllocator alloc;
    EXPECT_EQ(alloc.Init(nullptr), MFX_ERR_NOT_INITIALIZED);
    vaapiAllocatorParams no_display;
    EXPECT_EQ(alloc.Init(&no_display), MFX_ERR_NOT_INITIALIZED);
    // Derived from the same base but of another type. The allocator must check the actual type,
    // because reading a display from this object would be wrong.
    struct OtherParams : mfxAllocatorParams {};
    OtherParams other;
    EXPECT_EQ(alloc.Init(&other), MFX_ERR_NOT_INITIALIZED);
}

// A VA-API status and the Media SDK status it must become.
struct StatusCase {
    VAStatus va;
    mfxStatus mfx;
};

class VaStatuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(VaStatuses, TranslateToMediaSdkStatuses) {
    EXPECT_EQ(va_to_mfx_status(GetParam().va), GetParam().mfx);
}

// Several VA-API errors share one result, so the original cannot be recovered from the translated
// status. The cast in the last case is needed because the constant is unsigned while VAStatus is a
// signed int, and braces do not allow that narrowing.
INSTANTIATE_TEST_SUITE_P(Table, VaStatuses,
                         ::testing::Values(StatusCase{VA_STATUS_SUCCESS, MFX_ERR_NONE},
                                           StatusCase{VA_STATUS_ERROR_OPERATION_FAILED, MFX_ERR_UNKNOWN},
                                           StatusCase{VA_STATUS_ERROR_ALLOCATION_FAILED, MFX_ERR_MEMORY_ALLOC},
                                           StatusCase{VA_STATUS_ERROR_INVALID_DISPLAY, MFX_ERR_NOT_INITIALIZED},
                                           StatusCase{VA_STATUS_ERROR_INVALID_SUBPICTURE, MFX_ERR_NOT_INITIALIZED},
                                           StatusCase{VA_STATUS_ERROR_ATTR_NOT_SUPPORTED, MFX_ERR_UNSUPPORTED},
                                           StatusCase{VA_STATUS_ERROR_MAX_NUM_EXCEEDED, MFX_ERR_UNKNOWN},
                                           StatusCase{VA_STATUS_ERROR_SURFACE_BUSY, MFX_ERR_UNKNOWN},
                                           StatusCase{VA_STATUS_ERROR_FLAG_NOT_SUPPORTED, MFX_ERR_UNSUPPORTED},
                                           StatusCase{VA_STATUS_ERROR_INVALID_PARAMETER, MFX_ERR_INVALID_VIDEO_PARAM},
                                           StatusCase{VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED, MFX_ERR_UNSUPPORTED},
                                           StatusCase{0x14, MFX_ERR_UNKNOWN},
                                           StatusCase{static_cast<VAStatus>(VA_STATUS_ERROR_UNKNOWN),
                                                      MFX_ERR_UNKNOWN}));

TEST(VaFormats, OfMediaSdkFourccs) {
    // A code holds its characters with the first in the lowest byte: 0x4E, 0x56, 0x31, 0x32 are N,
    // V, 1, 2.
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_NV12), 0x3231564Eu);
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_YV12), 0x32315659u);
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_YUY2), 0x32595559u);
    // Not every code is passed through unchanged: RGB4 becomes VA-API's ARGB.
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_RGB4), 0x42475241u);
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_P8), 0x38303250u);
    // A format without a counterpart gives 0, which callers must treat as "not supported".
    EXPECT_EQ(ConvertMfxFourccToVAFormat(MFX_FOURCC_P010), 0u);
}

}  // namespace
