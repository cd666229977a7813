// Sets up the Media SDK video processing: session, allocator, surface pools and parameters.
#pragma once

// What the image resampler sets up on its first picture to run the Media SDK's video
// processing (VPP): the request describing the input and output pictures and the
// enhancement filters, its translation into the VPP parameters, and the session, VPP
// component, frame allocator and the two surface pools (input, output) made from them.

#include <memory>
#include <vector>

#include <mfxvideo++.h>

#include "tessaline/hw/pipelineallocator.hpp"
#include "tessaline/hw/vaapidevice.hpp"

// One picture of the request.
struct sOwnFrameInfo {
    mfxU16 nWidth = 0;
    mfxU16 nHeight = 0;
    mfxU16 CropX = 0;
    mfxU16 CropY = 0;
    mfxU16 CropW = 0;
    mfxU16 CropH = 0;
    mfxU32 FourCC = MFX_FOURCC_NV12;
    mfxU8 PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    mfxF64 dFrameRate = 30.0;
};

enum FilterConfig {
    VPP_FILTER_DISABLED = 0,
    VPP_FILTER_ENABLED_DEFAULT = 1,     // on, with the SDK's own settings
    VPP_FILTER_ENABLED_CONFIGURED = 7,  // on, with the settings given here
};

struct sDenoiseParam {
    mfxU16 factor = 0;
    FilterConfig mode = VPP_FILTER_DISABLED;
};

struct sDetailParam {
    mfxU16 factor = 0;
    FilterConfig mode = VPP_FILTER_DISABLED;
};

struct sProcAmpParam {
    mfxF64 brightness = 0;
    mfxF64 contrast = 0;
    mfxF64 saturation = 0;
    mfxF64 hue = 0;
    FilterConfig mode = VPP_FILTER_DISABLED;
};

struct sVideoAnalysisParam {
    FilterConfig mode = VPP_FILTER_DISABLED;
};

struct sIStabParam {
    mfxU8 istabMode = 0;
    FilterConfig mode = VPP_FILTER_DISABLED;
};

struct sVppInputParams {
    sOwnFrameInfo frameInfo[2];  // the input, the output
    sDenoiseParam denoiseParam;
    sDetailParam detailParam;
    sProcAmpParam procampParam;
    sVideoAnalysisParam vaParam;
    sIStabParam istabParam;
    bool bd3dAlloc = false;  // surfaces in video memory
    // MFX_IMPL_HARDWARE asks for the graphics device; anything else is the software one.
    mfxIMPL impLib = MFX_IMPL_HARDWARE;
};

struct sFrameProcessor {
    MFXVideoSession mfxSession;
    std::unique_ptr<MFXVideoVPP> pmfxVPP;
};

struct sMemoryAllocator {
    PipelineAllocator allocator;
    // The display the session and a video-memory allocator work on; goes after them.
    std::unique_ptr<CLibVA> pVALibrary;
    bool bd3dAlloc = false;
    // The VPP's input and output pools and what the allocator made for them.
    std::vector<mfxFrameSurface1> pSurfaces[2];
    mfxFrameAllocResponse response[2] = {};
};

// Ties the pieces together; the owner keeps the records and fills the pointers.
struct sAppResources {
    sFrameProcessor* pProcessor = nullptr;
    mfxVideoParam* pVppParams = nullptr;
    sMemoryAllocator* pAllocator = nullptr;

    // The enhancement filters' extension buffers that the VPP parameters point to.
    mfxExtVPPDoUse extDoUse = {};
    mfxU32 tabDoUseAlg[5] = {};
    mfxExtBuffer* pExtBuf[6] = {};
    mfxExtVPPProcAmp procampConfig = {};
    mfxExtVPPDetail detailConfig = {};
    mfxExtVPPDenoise denoiseConfig = {};
    mfxExtVPPImageStab istabConfig = {};
};

// The VPP parameters of the request: sizes aligned (heights to 32 for interlaced
// pictures), crops, frame rates as fractions, system or video memory both ways.
// MFX_ERR_UNSUPPORTED for a zero width or height, leaving pParams untouched.
mfxStatus InitParamsVPP(mfxVideoParam* pParams, sVppInputParams* pInParams);
// Attaches the buffers of the enabled enhancement filters: one "do use" list of them
// all, then a configuration of each one set to VPP_FILTER_ENABLED_CONFIGURED.
mfxStatus ConfigVideoEnhancementFilters(sVppInputParams* pParams, sAppResources* pResources);
// Opens the session, makes the VPP, the allocator and both pools and initialises the
// VPP. A failure leaves everything released. A display that cannot be opened throws
// std::bad_alloc.
mfxStatus InitResources(sAppResources* pResources, mfxVideoParam* pParams, mfxIMPL impl);
// Releases what InitResources made: the VPP and the session, then the pools, the
// allocator and the display. Harmless twice.
void WipeResources(sAppResources* pResources);

// An unlocked surface of the pool, waiting 10 ms between searches for about 60 s;
// MFX_ERR_NOT_ENOUGH_BUFFER when none frees up.
mfxStatus GetFreeSurface(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize, mfxFrameSurface1** ppSurface);
