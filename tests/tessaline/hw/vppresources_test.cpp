/*
 * Checks how picture sizes, filter modes and a memory choice become a media session with its
 * surface pools. InitParamsVPP turns the two picture descriptions into session parameters, and
 * ConfigVideoEnhancementFilters then hangs filter buffers on those same parameters through
 * sAppResources. The VppResources fixture runs both steps in its constructor, because
 * InitResources takes the finished parameters, and its destructor releases what was made.
 * standin::fail makes a named library call fail, so error paths run without special hardware. The
 * last test covers GetFreeSurface alone, with a second thread that frees a surface.
 */
#include <atomic>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "standin/control.hpp"
#include "tessaline/hw/vppresources.hpp"

namespace {

// The crop covers the whole picture and the size stays unaligned, so a test sees what
// InitParamsVPP rounds and what it leaves alone.
sOwnFrameInfo picture(mfxU16 w, mfxU16 h, mfxU8 picstruct = MFX_PICSTRUCT_PROGRESSIVE) {
    sOwnFrameInfo fi;
    fi.nWidth = fi.CropW = w;
    fi.nHeight = fi.CropH = h;
    fi.PicStruct = picstruct;
    return fi;
}

struct AlignCase {
    mfxU16 height;
    mfxU8 picstruct;
    mfxU16 aligned;
};

class VppHeights : public ::testing::TestWithParam<AlignCase> {};

// Progressive pictures align to 16 lines, others to 32, both ways.
TEST_P(VppHeights, AlignByPictureStructure) {
    sVppInputParams in;
    in.frameInfo[0] = in.frameInfo[1] = picture(1920, GetParam().height, GetParam().picstruct);
    mfxVideoParam par;
    ASSERT_EQ(InitParamsVPP(&par, &in), MFX_ERR_NONE);
    EXPECT_EQ(par.vpp.In.Height, GetParam().aligned);
    EXPECT_EQ(par.vpp.Out.Height, GetParam().aligned);
    EXPECT_EQ(par.vpp.In.CropH, GetParam().height);
}

// Only the last case tells the two rules apart. 1080 rounds to 1088 either way, since 1088 is both
// 68 * 16 and 34 * 32, but 1090 goes to 35 * 32 = 1120, where 16-line alignment would give 1104.
INSTANTIATE_TEST_SUITE_P(Heights, VppHeights,
                         ::testing::Values(AlignCase{1080, MFX_PICSTRUCT_FIELD_TFF, 1088},
                                           AlignCase{1080, MFX_PICSTRUCT_PROGRESSIVE, 1088},
                                           AlignCase{1082, MFX_PICSTRUCT_PROGRESSIVE, 1088},
                                           AlignCase{1090, MFX_PICSTRUCT_FIELD_TFF, 1120}));

TEST(VppParams, DescribeBothPicturesInSystemMemory) {
    sVppInputParams in;
    in.frameInfo[0] = picture(352, 288);
    // The crop is narrower than the picture, 16 + 320 = 336 of 352 columns, so Width, CropX and
    // CropW can't be mixed up unnoticed.
    in.frameInfo[0].CropX = 16;
    in.frameInfo[0].CropW = 320;
    in.frameInfo[1] = picture(170, 90);
    mfxVideoParam par;
    ASSERT_EQ(InitParamsVPP(&par, &in), MFX_ERR_NONE);
    EXPECT_EQ(par.IOPattern, 0x22);
    EXPECT_EQ(par.vpp.In.Width, 352);
    EXPECT_EQ(par.vpp.In.CropX, 16);
    EXPECT_EQ(par.vpp.In.CropW, 320);
    EXPECT_EQ(par.vpp.In.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(par.vpp.In.FrameRateExtN, 30u);
    EXPECT_EQ(par.vpp.In.FrameRateExtD, 1u);
    // 170 x 90 rounds up to 11 * 16 by 6 * 16, while the crop keeps the 170 columns that hold
    // picture.
    EXPECT_EQ(par.vpp.Out.Width, 176);
    EXPECT_EQ(par.vpp.Out.Height, 96);
    EXPECT_EQ(par.vpp.Out.CropW, 170);
    EXPECT_EQ(par.NumExtParam, 0);
    // The same par is filled a second time, so the call has to overwrite the earlier pattern
    // rather than add to it.
    in.bd3dAlloc = true;
    ASSERT_EQ(InitParamsVPP(&par, &in), MFX_ERR_NONE);
    EXPECT_EQ(par.IOPattern, 0x11);
}

TEST(VppParams, AZeroSideIsRefusedAndChangesNothing) {
    sVppInputParams in;
    in.frameInfo[0] = picture(352, 288);
    in.frameInfo[1] = picture(0, 288);
    mfxVideoParam par{};
    // A marker value: it survives only if both pictures are checked before anything is written to
    // par. The first picture is valid, so the zero width of the second must be what is refused.
    par.AsyncDepth = 7;
    EXPECT_EQ(InitParamsVPP(&par, &in), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(par.AsyncDepth, 7);
    EXPECT_EQ(InitParamsVPP(nullptr, &in), MFX_ERR_NULL_PTR);
}

// A filter switched on shows up in do_use; one in configured mode also gets a buffer of its own.
// Scene analysis is the exception: even when configured it appears only in the list.
struct FilterCase {
    FilterConfig denoise, analysis, procamp, detail, istab;
    std::vector<mfxU32> do_use;      // the ids of the "do use" list, none: no list
    std::vector<mfxU32> configured;  // the buffers behind it
};

class EnhancementFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EnhancementFilters, AttachTheirBuffers) {
    FilterCase const& c = GetParam();
    sVppInputParams in;
    in.denoiseParam.mode = c.denoise;
    in.denoiseParam.factor = 40;
    in.vaParam.mode = c.analysis;
    in.procampParam.mode = c.procamp;
    in.detailParam.mode = c.detail;
    in.detailParam.factor = 20;
    in.istabParam.mode = c.istab;
    mfxVideoParam par{};
    sAppResources res;
    res.pVppParams = &par;
    ASSERT_EQ(ConfigVideoEnhancementFilters(&in, &res), MFX_ERR_NONE);

    // The list, when there is one, takes slot 0 and moves the configured buffers up by one. With
    // all five filters configured that makes 1 + 4 = 5 entries.
    size_t const lists = c.do_use.empty() ? 0 : 1;
    ASSERT_EQ(par.NumExtParam, lists + c.configured.size());
    if (par.NumExtParam == 0) {
        EXPECT_EQ(par.ExtParam, nullptr);
        return;
    }
    if (lists) {
        // The id in the common header tells which structure lies behind it, so it must match
        // before the cast below.
        ASSERT_EQ(par.ExtParam[0]->BufferId, static_cast<mfxU32>(MFX_EXTBUFF_VPP_DOUSE));
        auto const* doUse = reinterpret_cast<mfxExtVPPDoUse const*>(par.ExtParam[0]);
        EXPECT_EQ(std::vector<mfxU32>(doUse->AlgList, doUse->AlgList + doUse->NumAlg), c.do_use);
    }
    for (size_t i = 0; i < c.configured.size(); ++i)
        EXPECT_EQ(par.ExtParam[lists + i]->BufferId, c.configured[i]) << i;
    // The factor is set to 40 in each case but is compared only in configured mode.
    if (c.denoise == VPP_FILTER_ENABLED_CONFIGURED) {
        EXPECT_EQ(res.denoiseConfig.DenoiseFactor, 40);
    }
    if (c.detail == VPP_FILTER_ENABLED_CONFIGURED) {
        EXPECT_EQ(res.detailConfig.DetailFactor, 20);
    }
}

constexpr FilterConfig off = VPP_FILTER_DISABLED;
constexpr FilterConfig on = VPP_FILTER_ENABLED_DEFAULT;
constexpr FilterConfig set = VPP_FILTER_ENABLED_CONFIGURED;

// The ids are compared in order: denoise, scene analysis, procamp, detail, stabilization. A change
// of the order in which filters are attached breaks these cases.
INSTANTIATE_TEST_SUITE_P(
    Modes, EnhancementFilters,
    ::testing::Values(
        FilterCase{off, off, off, off, off, {}, {}}, FilterCase{on, off, off, off, off, {MFX_EXTBUFF_VPP_DENOISE}, {}},
        FilterCase{set,
                   off,
                   off,
                   set,
                   off,
                   {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_DETAIL},
                   {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_DETAIL}},
        FilterCase{off, on, off, off, on, {MFX_EXTBUFF_VPP_SCENE_ANALYSIS, MFX_EXTBUFF_VPP_IMAGE_STABILIZATION}, {}},
        FilterCase{set,
                   set,
                   set,
                   set,
                   set,
                   {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_SCENE_ANALYSIS, MFX_EXTBUFF_VPP_PROCAMP,
                    MFX_EXTBUFF_VPP_DETAIL, MFX_EXTBUFF_VPP_IMAGE_STABILIZATION},
                   {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_PROCAMP, MFX_EXTBUFF_VPP_DETAIL,
                    MFX_EXTBUFF_VPP_IMAGE_STABILIZATION}}));

// The resampler's set-up: system memory on the graphics device.
class VppResources : public ::testing::Test {
protected:
    // par has no initialiser, so InitParamsVPP must fill it before the filters are attached to it.
    VppResources() {
        res.pProcessor = &processor;
        res.pVppParams = &par;
        res.pAllocator = &allocator;
        in.frameInfo[0] = picture(160, 120);
        in.frameInfo[1] = picture(64, 48);
        EXPECT_EQ(InitParamsVPP(&par, &in), MFX_ERR_NONE);
        EXPECT_EQ(ConfigVideoEnhancementFilters(&in, &res), MFX_ERR_NONE);
    }
    // Wiping again after a test has wiped is allowed, so this needs no check of what the test left
    // behind.
    ~VppResources() override {
        WipeResources(&res);
        standin::reset();
    }

    // The error report goes to standard output, so it is captured here and kept for the
    // assertions.
    mfxStatus init() {
        testing::internal::CaptureStdout();
        mfxStatus const sts = InitResources(&res, &par, in.impLib);
        report = testing::internal::GetCapturedStdout();
        return sts;
    }

    sVppInputParams in;
    mfxVideoParam par;
    sFrameProcessor processor;
    sMemoryAllocator allocator;
    sAppResources res;
    std::string report;
};

// Both pools exist, mapped for their whole life, with the display given to the session.
TEST_F(VppResources, MakeBothPoolsMappedInProcessMemory) {
    ASSERT_EQ(init(), MFX_ERR_NONE) << report;
    EXPECT_FALSE(allocator.bd3dAlloc);
    EXPECT_FALSE(allocator.allocator.external());
    ASSERT_NE(allocator.pVALibrary, nullptr);
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(allocator.pSurfaces[i].empty()) << i;
        for (auto const& s : allocator.pSurfaces[i]) {
            EXPECT_NE(s.Data.Y, nullptr);
            EXPECT_EQ(s.Data.Locked, 0);
        }
    }
    // Pool 0 serves the input and pool 1 the output, so the crop width here is that of the 64 x 48
    // picture.
    EXPECT_EQ(allocator.pSurfaces[1][0].Info.CropW, 64);
    // The second call finds pointers already cleared and must not release anything twice.
    WipeResources(&res);
    WipeResources(&res);
    EXPECT_TRUE(allocator.pSurfaces[0].empty());
    EXPECT_EQ(allocator.pVALibrary, nullptr);
    EXPECT_EQ(processor.pmfxVPP, nullptr);
}

// A failing step leaves nothing made and says why; the set-up can start over.
TEST_F(VppResources, AFailureReleasesEverything) {
    // The failure is used up by one call, which is why the second init() below succeeds without a
    // reset.
    standin::fail("MFXVideoVPP_Init", MFX_ERR_INVALID_VIDEO_PARAM);
    EXPECT_EQ(init(), MFX_ERR_INVALID_VIDEO_PARAM);
    EXPECT_NE(report.find("Return on error: error code -15,"), std::string::npos) << report;
    EXPECT_TRUE(allocator.pSurfaces[0].empty());
    EXPECT_EQ(allocator.pVALibrary, nullptr);
    EXPECT_EQ(init(), MFX_ERR_NONE) << report;
}

// This failure arrives as an exception, not as a status. InitResources is called directly because
// a throw inside init() would leave the capture of standard output open.
TEST_F(VppResources, ADisplayThatCannotBeOpenedReachesTheCaller) {
    standin::fail("vaInitialize", VA_STATUS_ERROR_OPERATION_FAILED);
    EXPECT_THROW(InitResources(&res, &par, in.impLib), std::bad_alloc);
}

TEST(VppSurfaces, ASurfaceUnlockedMeanwhileIsFound) {
    std::vector<mfxFrameSurface1> pool(3);
    for (auto& s : pool)
        s.Data.Locked = 1;
    mfxFrameSurface1* found = nullptr;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The searching thread may look at Locked at the same moment, hence the atomic store into
        // a plain field.
        std::atomic_ref<mfxU16>(pool[2].Data.Locked).store(0);
    });
    // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable and
    // end the whole program.
    EXPECT_EQ(GetFreeSurface(pool.data(), 3, &found), MFX_ERR_NONE);
    release.join();
    EXPECT_EQ(found, &pool[2]);
    EXPECT_EQ(GetFreeSurface(nullptr, 3, &found), MFX_ERR_NULL_PTR);
    EXPECT_EQ(GetFreeSurface(pool.data(), 3, nullptr), MFX_ERR_NULL_PTR);
}

}  // namespace
