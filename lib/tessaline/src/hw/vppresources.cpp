// Sets up the Media SDK video processing: session, allocator, surface pools and parameters.
#include "tessaline/hw/vppresources.hpp"

#include <chrono>
#include <thread>

#include "tessaline/hw/mfxutils.hpp"

namespace {

// Rounds up to a multiple of to, which must be a power of two for the mask to work. For 1080 and
// 16, 1095 with its low four bits cleared is 1088; 1088 itself stays as it is.
mfxU16 align_up(mfxU16 value, mfxU16 to) {
    return static_cast<mfxU16>((value + to - 1) & ~(to - 1));
}

// Width and Height describe the padded surface, while the crop fields, copied unrounded, say which
// part of it is picture.
void set_frame_info(mfxFrameInfo& to, sOwnFrameInfo const& from) {
    to.FourCC = from.FourCC;
    to.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    to.CropX = from.CropX;
    to.CropY = from.CropY;
    to.CropW = from.CropW;
    to.CropH = from.CropH;
    to.Width = align_up(from.nWidth, 16);
    // Anything not progressive is rounded to 32 lines, so each of its two fields still has a
    // multiple of 16: a height of 720 stays 720 when progressive and becomes 736 otherwise.
    to.Height = align_up(from.nHeight, from.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? 16 : 32);
    to.PicStruct = from.PicStruct;
    ConvertFrameRate(from.dFrameRate, &to.FrameRateExtN, &to.FrameRateExtD);
}

// Must be given the concrete buffer, not its header, because the size written is that of the
// deduced type.
template <class Buffer>
void set_header(Buffer& buffer, mfxU32 id) {
    buffer.Header.BufferId = id;
    buffer.Header.BufferSz = sizeof(Buffer);
}

mfxStatus CreateFrameProcessor(sFrameProcessor* processor, mfxIMPL impl) {
    if (!processor)
        return MFX_ERR_NULL_PTR;
    // The VPP object was built on the session, so it goes before the session is closed.
    processor->pmfxVPP.reset();
    processor->mfxSession.Close();
    // mfxVersion lists Minor first, so this asks for API 1.3.
    mfxVersion version{{3, 1}};
    mfxStatus const sts =
        processor->mfxSession.Init(impl == MFX_IMPL_HARDWARE ? MFX_IMPL_HARDWARE_ANY : MFX_IMPL_SOFTWARE, &version);
    // Media SDK warnings are positive and errors negative. Warnings pass here and come back as
    // MFX_ERR_NONE, which matters because InitResources stops on anything else.
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    processor->pmfxVPP = std::make_unique<MFXVideoVPP>(processor->mfxSession);
    return MFX_ERR_NONE;
}

void WipeMemoryAllocator(sMemoryAllocator* allocator) {
    if (!allocator)
        return;
    // The order is fixed: surfaces first, then the allocator that made them, and last the VA
    // display they live on.
    for (int i = 0; i < 2; ++i)
        allocator->allocator.FreeSurfaces(allocator->response[i], allocator->pSurfaces[i]);
    allocator->allocator.Delete();
    allocator->pVALibrary.reset();
}

// Hands the session the display of a device opened for it.
mfxStatus give_display(sFrameProcessor& processor, sMemoryAllocator& allocator) {
    // CreateLibVA throws std::bad_alloc when the device cannot be opened, so there is no null to
    // test for. The allocator keeps the library because the session goes on using its display.
    allocator.pVALibrary = CreateLibVA();
    return processor.mfxSession.SetHandle(MFX_HANDLE_VA_DISPLAY, allocator.pVALibrary->GetVADisplay());
}

bool on_graphics(MFXVideoSession& session) {
    mfxIMPL impl = 0;
    if (session.QueryIMPL(&impl) < MFX_ERR_NONE)
        return false;
    // The implementation value also carries bits for the acceleration interface; the macro leaves
    // the base type, which is all that is compared.
    mfxIMPL const base = MFX_IMPL_BASETYPE(impl);
    return base == MFX_IMPL_HARDWARE || (base >= MFX_IMPL_HARDWARE2 && base <= MFX_IMPL_HARDWARE4);
}

// Works in a fixed order: the display is given to the session, the allocator is created on both,
// the VPP says how many surfaces it needs, and the two pools are allocated. Any failed step wipes
// what came before it.
mfxStatus InitMemoryAllocator(sFrameProcessor* processor, sMemoryAllocator* allocator, mfxVideoParam* params) {
    if (!processor || !allocator || !params || !processor->pmfxVPP)
        return MFX_ERR_NULL_PTR;
    mfxFrameAllocRequest request[2] = {};
    // Both sides must be in video memory. A mixed pattern does not match and is treated as system
    // memory.
    allocator->bd3dAlloc = params->IOPattern == (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    auto fail = [&](mfxStatus sts) {
        WipeMemoryAllocator(allocator);
        return report_error(sts);
    };
    mfxStatus sts = MFX_ERR_NONE;
    // A session running on graphics hardware gets a display even when the surfaces are in system
    // memory. Otherwise pVALibrary is not set here.
    if (allocator->bd3dAlloc || on_graphics(processor->mfxSession))
        if (sts = give_display(*processor, *allocator); sts < MFX_ERR_NONE)
            return fail(sts);
    mfxHDL const display = allocator->pVALibrary ? allocator->pVALibrary->GetVADisplay() : nullptr;
    if (sts = allocator->allocator.Create(processor->mfxSession, allocator->bd3dAlloc, display); sts < MFX_ERR_NONE)
        return fail(sts);
    if (sts = processor->pmfxVPP->QueryIOSurf(params, request); sts < MFX_ERR_NONE)
        return fail(sts);
    // Index 0 is the input side and 1 the output side, alike in requests, responses and surface
    // pools.
    for (int i = 0; i < 2; ++i)
        if (sts = allocator->allocator.AllocSurfaces(request[i], allocator->response[i], allocator->pSurfaces[i]);
            sts < MFX_ERR_NONE)
            return fail(sts);
    return MFX_ERR_NONE;
}

mfxStatus InitFrameProcessor(sFrameProcessor* processor, mfxVideoParam* params) {
    if (!processor || !params || !processor->pmfxVPP)
        return MFX_ERR_NULL_PTR;
    mfxStatus sts = processor->pmfxVPP->Close();
    // A VPP that was never initialised answers MFX_ERR_NOT_INITIALIZED to Close, which is normal
    // on the first run.
    if (sts < MFX_ERR_NONE && sts != MFX_ERR_NOT_INITIALIZED)
        return report_error(sts);
    if (sts = processor->pmfxVPP->Init(params); sts < MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

}  // namespace

mfxStatus InitParamsVPP(mfxVideoParam* pParams, sVppInputParams* pInParams) {
    if (!pParams || !pInParams)
        return MFX_ERR_NULL_PTR;
    // Both frames are checked before pParams is cleared, so a refused call leaves it untouched.
    for (sOwnFrameInfo const& fi : pInParams->frameInfo)
        if (fi.nWidth == 0 || fi.nHeight == 0)
            return MFX_ERR_UNSUPPORTED;
    *pParams = {};
    set_frame_info(pParams->vpp.In, pInParams->frameInfo[0]);
    set_frame_info(pParams->vpp.Out, pInParams->frameInfo[1]);
    // InitMemoryAllocator compares this value exactly to decide where the surfaces live.
    pParams->IOPattern = pInParams->bd3dAlloc ? MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY
                                              : MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    return MFX_ERR_NONE;
}

// Call this after InitParamsVPP, which zeroes the parameters and would drop the list built here.
// The parameters end up pointing into pResources, so it must stay in place while they are used.
mfxStatus ConfigVideoEnhancementFilters(sVppInputParams* pParams, sAppResources* pResources) {
    mfxVideoParam& vpp = *pResources->pVppParams;
    vpp.NumExtParam = 0;
    vpp.ExtParam = pResources->pExtBuf;
    mfxExtVPPDoUse& doUse = pResources->extDoUse;
    set_header(doUse, MFX_EXTBUFF_VPP_DOUSE);
    doUse.NumAlg = 0;
    doUse.AlgList = nullptr;

    // Every filter that is not disabled is named in the do-use list, but only a configured one
    // also gets a buffer of its own below. With denoise configured and detail merely enabled, the
    // list holds two ids and pExtBuf holds two entries: the do-use buffer and the denoise
    // settings.
    for (auto [mode, id] : {std::pair{pParams->denoiseParam.mode, MFX_EXTBUFF_VPP_DENOISE},
                            std::pair{pParams->vaParam.mode, MFX_EXTBUFF_VPP_SCENE_ANALYSIS},
                            std::pair{pParams->procampParam.mode, MFX_EXTBUFF_VPP_PROCAMP},
                            std::pair{pParams->detailParam.mode, MFX_EXTBUFF_VPP_DETAIL},
                            std::pair{pParams->istabParam.mode, MFX_EXTBUFF_VPP_IMAGE_STABILIZATION}})
        if (mode != VPP_FILTER_DISABLED)
            pResources->tabDoUseAlg[doUse.NumAlg++] = id;
    if (doUse.NumAlg > 0) {
        doUse.AlgList = pResources->tabDoUseAlg;
        pResources->pExtBuf[vpp.NumExtParam++] = &doUse.Header;
    }

    // Attaches a filter's buffer and returns true when the caller should fill in its values.
    // Filling them after attaching works because the list holds a pointer, not a copy.
    auto configure = [&](FilterConfig mode, auto& buffer, mfxU32 id) {
        if (mode != VPP_FILTER_ENABLED_CONFIGURED)
            return false;
        set_header(buffer, id);
        pResources->pExtBuf[vpp.NumExtParam++] = &buffer.Header;
        return true;
    };
    if (configure(pParams->denoiseParam.mode, pResources->denoiseConfig, MFX_EXTBUFF_VPP_DENOISE))
        pResources->denoiseConfig.DenoiseFactor = pParams->denoiseParam.factor;
    if (configure(pParams->procampParam.mode, pResources->procampConfig, MFX_EXTBUFF_VPP_PROCAMP)) {
        pResources->procampConfig.Brightness = pParams->procampParam.brightness;
        pResources->procampConfig.Contrast = pParams->procampParam.contrast;
        pResources->procampConfig.Hue = pParams->procampParam.hue;
        pResources->procampConfig.Saturation = pParams->procampParam.saturation;
    }
    if (configure(pParams->detailParam.mode, pResources->detailConfig, MFX_EXTBUFF_VPP_DETAIL))
        pResources->detailConfig.DetailFactor = pParams->detailParam.factor;
    if (configure(pParams->istabParam.mode, pResources->istabConfig, MFX_EXTBUFF_VPP_IMAGE_STABILIZATION))
        pResources->istabConfig.Mode = pParams->istabParam.istabMode;

    // With nothing attached the list pointer is cleared to agree with the zero count.
    if (vpp.NumExtParam == 0)
        vpp.ExtParam = nullptr;
    return MFX_ERR_NONE;
}

mfxStatus InitResources(sAppResources* pResources, mfxVideoParam* pParams, mfxIMPL impl) {
    if (!pResources || !pParams)
        return MFX_ERR_NULL_PTR;
    // The stages depend on each other: the allocator needs the session and VPP made here, and the
    // VPP is initialised only once its surfaces exist. Each stage runs only if the one before
    // returned MFX_ERR_NONE.
    mfxStatus sts = CreateFrameProcessor(pResources->pProcessor, impl);
    if (sts == MFX_ERR_NONE)
        sts = InitMemoryAllocator(pResources->pProcessor, pResources->pAllocator, pParams);
    if (sts == MFX_ERR_NONE)
        sts = InitFrameProcessor(pResources->pProcessor, pParams);
    if (sts != MFX_ERR_NONE) {
        WipeResources(pResources);
        return report_error(sts);
    }
    return MFX_ERR_NONE;
}

void WipeResources(sAppResources* pResources) {
    if (!pResources)
        return;
    // The VPP and the session go first, because they may still refer to the surfaces and the
    // display that WipeMemoryAllocator then frees.
    if (sFrameProcessor* processor = pResources->pProcessor) {
        processor->pmfxVPP.reset();
        processor->mfxSession.Close();
    }
    WipeMemoryAllocator(pResources->pAllocator);
}

mfxStatus GetFreeSurface(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize, mfxFrameSurface1** ppSurface) {
    if (!pSurfacesPool || !ppSurface)
        return MFX_ERR_NULL_PTR;
    // At 10 ms a sleep this blocks the calling thread for at least 60.01 seconds before giving up.
    constexpr int tries = 6001;
    // 0xFFFF means no surface is free. The first look comes before any sleep, so a free surface
    // costs no wait.
    mfxU16 index = GetFreeSurfaceIndex(pSurfacesPool, nPoolSize);
    for (int i = 0; i < tries && index == 0xFFFF; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        index = GetFreeSurfaceIndex(pSurfacesPool, nPoolSize);
    }
    if (index == 0xFFFF)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    *ppSurface = &pSurfacesPool[index];
    return MFX_ERR_NONE;
}
