/*
 * Tests the owners of a VA-API display: that a failed construction leaks no file descriptor, that
 * displays are separate, and that devices give out their display handle. Failures inside the
 * library are set up one at a time, directly before the construction they should break.
 * Descriptors are counted through /proc, which ties the leak check to Linux.
 */
#include <dirent.h>

#include <new>

#include <gtest/gtest.h>

#include "standin/control.hpp"
#include "tessaline/hw/vaapidevice.hpp"

namespace {

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // The count includes the directory's own descriptor and the "." and ".." entries. They are
        // there on each successful count, so a comparison of two counts still holds.
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

class Devices : public ::testing::Test {
protected:
    void TearDown() override { standin::reset(); }
};

TEST_F(Devices, ADeviceThatCannotBeOpenedLeavesNothingOpen) {
    size_t const before = open_descriptors();
    EXPECT_THROW(DRMLibVA("/nonexistent/dri/card0"), std::bad_alloc);
    // The device can be opened this time and a later step fails, so the constructor has to close
    // the descriptor before it throws.
    standin::fail("vaGetDisplayDRM", 1);
    EXPECT_THROW(DRMLibVA{}, std::bad_alloc);
    standin::fail("vaInitialize", VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_THROW(CreateLibVA(), std::bad_alloc);
    standin::fail("vaInitialize", VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_THROW(CreateVAAPIDevice(), std::bad_alloc);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Devices, EachDisplayOwnerHasItsOwnDisplay) {
    auto first = CreateLibVA();
    auto second = CreateLibVA();
    ASSERT_NE(first->GetVADisplay(), nullptr);
    EXPECT_NE(first->GetVADisplay(), second->GetVADisplay());
    // Copied out first, because the owner is gone after the reset.
    VADisplay const gone = first->GetVADisplay();
    first.reset();
    EXPECT_FALSE(vaDisplayIsValid(gone));
    EXPECT_TRUE(vaDisplayIsValid(second->GetVADisplay()));
}

TEST_F(Devices, HandOutTheirDisplayAndNothingElse) {
    auto decoding = CreateVAAPIDevice();
    auto opaque = CreateVAAPIDevice1();
    // The cast gives the list a single element type. The loop only borrows the devices; decoding
    // and opaque still own them.
    for (CHWDevice* device : {static_cast<CHWDevice*>(decoding.get()), opaque.get()}) {
        mfxHDL first = nullptr;
        mfxHDL again = nullptr;
        ASSERT_EQ(device->GetHandle(MFX_HANDLE_VA_DISPLAY, &first), MFX_ERR_NONE);
        ASSERT_EQ(device->GetHandle(MFX_HANDLE_VA_DISPLAY, &again), MFX_ERR_NONE);
        EXPECT_EQ(first, again);
        EXPECT_TRUE(vaDisplayIsValid(first));
        // Any non-null address serves as a marker: an unsupported handle type must not overwrite
        // the caller's variable.
        mfxHDL untouched = &first;
        EXPECT_EQ(device->GetHandle(MFX_HANDLE_D3D11_DEVICE, &untouched), MFX_ERR_UNSUPPORTED);
        EXPECT_EQ(untouched, &first);
        EXPECT_EQ(device->GetHandle(MFX_HANDLE_VA_DISPLAY, nullptr), MFX_ERR_UNSUPPORTED);
        EXPECT_EQ(device->SetHandle(MFX_HANDLE_VA_DISPLAY, first), MFX_ERR_UNSUPPORTED);
        EXPECT_EQ(device->Reset(), MFX_ERR_NONE);
        EXPECT_EQ(device->RenderFrame(nullptr, nullptr), MFX_ERR_NONE);
    }
    EXPECT_EQ(decoding->Init(true), MFX_ERR_NONE);
    // The two devices differ here: the same call is refused by the decoding device and accepted by
    // the other.
    EXPECT_EQ(decoding->Init(nullptr, 1, 0), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(opaque->Init(nullptr, 1, 0), MFX_ERR_NONE);
}

}  // namespace
