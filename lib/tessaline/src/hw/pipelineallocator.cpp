// A pipeline's frame allocator: VA-API surfaces for video memory, mapped system memory otherwise.
#include "tessaline/hw/pipelineallocator.hpp"

#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/hw/sysmemallocator.hpp"
#include "tessaline/hw/vaapiallocator.hpp"

// Opens Media SDK sessions and supplies surfaces from either VA-API or system memory. Create picks
// the allocator and must succeed before AllocSurfaces, which turns memory ids into surface
// records. FreeSurfaces belongs before Delete, because it skips the allocator once that is gone.
// m_bExternalAlloc carries the choice from Create to AllocSurfaces. A hardware session is tried on
// any adapter first and, if that gives an error, on the default one; a warning counts as success.
mfxStatus OpenSession(MFXVideoSession& session, mfxVersion version, bool hardware, bool d3d11) {
    if (!hardware)
        return session.Init(MFX_IMPL_SOFTWARE, &version);
    mfxIMPL const via = d3d11 ? MFX_IMPL_VIA_D3D11 : 0;
    mfxStatus const sts = session.Init(MFX_IMPL_HARDWARE_ANY | via, &version);
    return sts < MFX_ERR_NONE ? session.Init(MFX_IMPL_HARDWARE | via, &version) : sts;
}

mfxStatus PipelineAllocator::Create(MFXVideoSession& session, bool video_memory, mfxHDL display) {
    if (video_memory) {
        auto params = std::make_unique<vaapiAllocatorParams>();
        params->m_dpy = display;
        m_pmfxAllocatorParams = std::move(params);
        m_pMFXAllocator = std::make_unique<vaapiFrameAllocator>();
        if (mfxStatus sts = session.SetFrameAllocator(m_pMFXAllocator.get()); sts < MFX_ERR_NONE)
            return report_error(sts);
        m_bExternalAlloc = true;
    } else {
        m_pMFXAllocator = std::make_unique<SysMemFrameAllocator>();
    }
    // The system-memory branch sets no parameters, and SysMemFrameAllocator::Init rejects a
    // non-null pointer.
    if (mfxStatus sts = m_pMFXAllocator->Init(m_pmfxAllocatorParams.get()); sts < MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

void PipelineAllocator::Delete() {
    // The allocator goes first, since it was initialised from the parameters released after it.
    m_pMFXAllocator.reset();
    m_pmfxAllocatorParams.reset();
}

mfxStatus PipelineAllocator::AllocSurfaces(mfxFrameAllocRequest& request, mfxFrameAllocResponse& response,
                                           std::vector<mfxFrameSurface1>& surfaces) {
    MFXFrameAllocator& alloc = *m_pMFXAllocator;
    if (mfxStatus sts = alloc.Alloc(alloc.pthis, &request, &response); sts < MFX_ERR_NONE)
        return report_error(sts);
    surfaces.assign(response.NumFrameActual, mfxFrameSurface1{});
    for (mfxU16 i = 0; i < response.NumFrameActual; ++i) {
        surfaces[i].Info = request.Info;
        // A video surface carries just its id, and the runtime reaches the pixels through the
        // allocator. A system frame is locked here and stays mapped, so its plane pointers can be
        // used directly.
        if (m_bExternalAlloc)
            surfaces[i].Data.MemId = response.mids[i];
        else if (mfxStatus sts = alloc.Lock(alloc.pthis, response.mids[i], &surfaces[i].Data); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    return MFX_ERR_NONE;
}

void PipelineAllocator::FreeSurfaces(mfxFrameAllocResponse& response, std::vector<mfxFrameSurface1>& surfaces) {
    surfaces.clear();
    if (m_pMFXAllocator)
        m_pMFXAllocator->Free(m_pMFXAllocator->pthis, &response);
}
