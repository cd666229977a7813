/*
 * Drives libva entry points on displays opened over /dev/null and checks their status codes, the
 * plane layouts they report and the memory they map. The fixture gives a test an initialised
 * display and a helper that creates surfaces; images are then derived from a surface and their
 * buffers mapped to reach its pixels. Two tests do without the fixture because they look at a
 * display before, or during a failed, initialisation. Faults armed with standin::fail are cleared
 * by standin::reset, in the fixture's teardown or at the end of the test that armed them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <va/va.h>
#include <va/va_drm.h>

#include "standin/control.hpp"

namespace {

// A display on an open descriptor, initialised, terminated and closed with the object.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        dpy = vaGetDisplayDRM(fd);
        int major = 0;
        int minor = 0;
        // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown.
        ASSERT_EQ(vaInitialize(dpy, &major, &minor), VA_STATUS_SUCCESS);
    }
    void TearDown() override {
        // The display was made on the descriptor, so it is terminated before the descriptor is
        // closed.
        vaTerminate(dpy);
        ::close(fd);
        standin::reset();
    }

    // The pixel format travels as a surface attribute while the render target stays YUV420, even
    // for YUY2 and ARGB. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value; after a failure the caller may get VA_INVALID_ID.
    VASurfaceID surface(uint32_t fourcc, unsigned w, unsigned h) {
        VASurfaceAttrib attrib{};
        attrib.type = VASurfaceAttribPixelFormat;
        attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
        attrib.value.type = VAGenericValueTypeInteger;
        attrib.value.value.i = static_cast<int32_t>(fourcc);
        VASurfaceID id = VA_INVALID_ID;
        EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, w, h, &id, 1, &attrib, 1), VA_STATUS_SUCCESS);
        return id;
    }

    int fd = -1;
    VADisplay dpy = nullptr;
};

TEST(VaDisplay, NeedsAnOpenDescriptorAndInitialisation) {
    EXPECT_EQ(vaGetDisplayDRM(-1), nullptr);
    int const fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    VADisplay dpy = vaGetDisplayDRM(fd);
    ASSERT_NE(dpy, nullptr);
    EXPECT_TRUE(vaDisplayIsValid(dpy));
    VASurfaceID id = 0;
    // The display is valid but not initialised, so creation must be refused with a display error.
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, 64, 64, &id, 1, nullptr, 0), VA_STATUS_ERROR_INVALID_DISPLAY);
    EXPECT_EQ(vaTerminate(dpy), VA_STATUS_SUCCESS);
    EXPECT_FALSE(vaDisplayIsValid(dpy));
    EXPECT_EQ(vaTerminate(dpy), VA_STATUS_ERROR_INVALID_DISPLAY);
    ::close(fd);
}

TEST(VaDisplay, FaultsFailTheEntryPoint) {
    int const fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    standin::fail("vaGetDisplayDRM", 1);
    EXPECT_EQ(vaGetDisplayDRM(fd), nullptr);
    VADisplay dpy = vaGetDisplayDRM(fd);
    // The armed value is the status the entry point returns, so the test can tell this fault from
    // another failure.
    standin::fail("vaInitialize", VA_STATUS_ERROR_OPERATION_FAILED);
    int major = 0;
    int minor = 0;
    EXPECT_EQ(vaInitialize(dpy, &major, &minor), VA_STATUS_ERROR_OPERATION_FAILED);
    vaTerminate(dpy);
    ::close(fd);
    standin::reset();
}

struct Layout {
    uint32_t fourcc;
    uint32_t planes;
    uint32_t pitch0;
    uint32_t offset1;
    uint32_t offset2;
    uint32_t size;
};

// Display already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class SurfaceLayouts : public Display, public ::testing::WithParamInterface<Layout> {};

// 100x50 pictures: rows padded to 64 bytes, chroma of 25 rows.
TEST_P(SurfaceLayouts, DerivedImagesDescribeThePlanes) {
    Layout const& l = GetParam();
    VASurfaceID const s = surface(l.fourcc, 100, 50);
    VAImage image{};
    ASSERT_EQ(vaDeriveImage(dpy, s, &image), VA_STATUS_SUCCESS);
    EXPECT_EQ(image.format.fourcc, l.fourcc);
    EXPECT_EQ(image.num_planes, l.planes);
    EXPECT_EQ(image.pitches[0], l.pitch0);
    // Offsets are compared for formats with fewer planes too, so an unused plane must report 0.
    EXPECT_EQ(image.offsets[1], l.offset1);
    EXPECT_EQ(image.offsets[2], l.offset2);
    EXPECT_EQ(image.data_size, l.size);
    EXPECT_EQ(vaDestroyImage(dpy, image.image_id), VA_STATUS_SUCCESS);
}

// NV12 pads 100 to 128, its luma takes 128 * 50 = 6400 bytes and the interleaved chroma 128 * 25 =
// 3200 more. YV12 pads each 50-byte chroma row to 64, so the third plane starts at 6400 + 1600 =
// 8000. YUY2 has 200 bytes a row, padded to 256, and ARGB 400, padded to 448.
INSTANTIATE_TEST_SUITE_P(Formats, SurfaceLayouts,
                         ::testing::Values(Layout{VA_FOURCC_NV12, 2, 128, 6400, 0, 6400 + 128 * 25},
                                           Layout{VA_FOURCC_YV12, 3, 128, 6400, 6400 + 64 * 25, 6400 + 2 * 64 * 25},
                                           Layout{VA_FOURCC_YUY2, 1, 256, 0, 0, 256 * 50},
                                           Layout{VA_FOURCC_ARGB, 1, 448, 0, 0, 448 * 50}));

TEST_F(Display, ADerivedImageSharesTheSurfacePixels) {
    VASurfaceID const s = surface(VA_FOURCC_NV12, 32, 32);
    VAImage first{};
    VAImage second{};
    ASSERT_EQ(vaDeriveImage(dpy, s, &first), VA_STATUS_SUCCESS);
    ASSERT_EQ(vaDeriveImage(dpy, s, &second), VA_STATUS_SUCCESS);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(vaMapBuffer(dpy, first.buf, &a), VA_STATUS_SUCCESS);
    std::memset(a, 0x5a, first.data_size);
    ASSERT_EQ(vaMapBuffer(dpy, second.buf, &b), VA_STATUS_SUCCESS);
    // The last byte is read through the second mapping, so sharing must reach the end of the data
    // and not just its start.
    EXPECT_EQ(static_cast<uint8_t*>(b)[first.data_size - 1], 0x5a);
    EXPECT_EQ(vaSyncSurface(dpy, s), VA_STATUS_SUCCESS);
    vaUnmapBuffer(dpy, first.buf);
    vaUnmapBuffer(dpy, second.buf);
    vaDestroyImage(dpy, first.image_id);
    vaDestroyImage(dpy, second.image_id);
}

TEST_F(Display, UnknownObjectsAreRefused) {
    VASurfaceID s = surface(VA_FOURCC_NV12, 16, 16);
    VAImage image{};
    EXPECT_EQ(vaDeriveImage(dpy, s + 100, &image), VA_STATUS_ERROR_INVALID_SURFACE);
    EXPECT_EQ(vaDestroyImage(dpy, 12345), VA_STATUS_ERROR_INVALID_IMAGE);
    void* p = nullptr;
    EXPECT_EQ(vaMapBuffer(dpy, 12345, &p), VA_STATUS_ERROR_INVALID_BUFFER);
    EXPECT_EQ(vaDestroySurfaces(dpy, &s, 1), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroySurfaces(dpy, &s, 1), VA_STATUS_ERROR_INVALID_SURFACE);
    // The id is stale after the first destroy, so later calls must refuse it just like an id that
    // was not handed out.
    EXPECT_EQ(vaSyncSurface(dpy, s), VA_STATUS_ERROR_INVALID_SURFACE);
}

TEST_F(Display, SurfacesOfAnUnknownFormatOrRenderTargetAreRefused) {
    VASurfaceID id = 0;
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV422, 16, 16, &id, 1, nullptr, 0),
              VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT);
    VASurfaceAttrib attrib{};
    attrib.type = VASurfaceAttribPixelFormat;
    attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attrib.value.type = VAGenericValueTypeInteger;
    attrib.value.value.i = VA_FOURCC_P010;
    // The render target is the supported one here, so the refusal can come only from the pixel
    // format.
    EXPECT_EQ(vaCreateSurfaces(dpy, VA_RT_FORMAT_YUV420, 16, 16, &id, 1, &attrib, 1),
              VA_STATUS_ERROR_INVALID_IMAGE_FORMAT);
}

TEST_F(Display, ACodedBufferMapsAsOneSegmentOverItsBytes) {
    VABufferID buf = VA_INVALID_ID;
    ASSERT_EQ(vaCreateBuffer(dpy, 0, VAEncCodedBufferType, 4096, 1, nullptr, &buf), VA_STATUS_SUCCESS);
    void* p = nullptr;
    ASSERT_EQ(vaMapBuffer(dpy, buf, &p), VA_STATUS_SUCCESS);
    // Mapping a coded buffer yields a segment header, not the bytes; these are reached through its
    // buf pointer.
    auto* segment = static_cast<VACodedBufferSegment*>(p);
    ASSERT_NE(segment->buf, nullptr);
    EXPECT_EQ(segment->next, nullptr);
    std::memset(segment->buf, 1, 4096);
    EXPECT_EQ(vaUnmapBuffer(dpy, buf), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroyBuffer(dpy, buf), VA_STATUS_SUCCESS);
    EXPECT_EQ(vaDestroyBuffer(dpy, buf), VA_STATUS_ERROR_INVALID_BUFFER);
}

}  // namespace
