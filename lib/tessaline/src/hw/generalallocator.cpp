// The allocator the opaque pipelines share: video memory to VA-API, the rest to system memory.
#include "tessaline/hw/generalallocator.hpp"

#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/hw/vaapiallocator.hpp"

namespace TranscodingSample {

// Routes frame memory requests to one of two allocators, VA-API for video memory and system memory
// for the rest, behind a single interface. An allocation request picks the side by its type flags,
// and the ids it yields are recorded in m_Mids with that choice. Lock, unlock, handle and release
// calls look the id up there to find their side. Init has to run first, since it creates both
// allocators.
GeneralAllocator::GeneralAllocator() = default;

GeneralAllocator::~GeneralAllocator() {
    m_SYSAllocator.reset();
    m_D3DAllocator.reset();
}

mfxStatus GeneralAllocator::Init(mfxAllocatorParams* pParams) {
    m_D3DAllocator = std::make_unique<vaapiFrameAllocator>();
    m_SYSAllocator = std::make_unique<SysMemFrameAllocator>();
    if (mfxStatus sts = m_D3DAllocator->Init(pParams); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxStatus const sts = m_SYSAllocator->Init(nullptr);
    // Media SDK warnings are positive, so they go back to the caller as they are; negative
    // statuses go through report_error.
    return sts < MFX_ERR_NONE ? report_error(sts) : sts;
}

mfxStatus GeneralAllocator::Close() {
    if (mfxStatus sts = m_D3DAllocator->Close(); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxStatus const sts = m_SYSAllocator->Close();
    return sts < MFX_ERR_NONE ? report_error(sts) : sts;
}

MFXFrameAllocator& GeneralAllocator::allocator_of(mfxMemId mid) {
    if (isD3DMid(mid))
        return *m_D3DAllocator;
    return *m_SYSAllocator;
}

mfxStatus GeneralAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) {
    return allocator_of(mid).LockFrame(mid, ptr);
}

mfxStatus GeneralAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* ptr) {
    return allocator_of(mid).UnlockFrame(mid, ptr);
}

mfxStatus GeneralAllocator::GetFrameHDL(mfxMemId mid, mfxHDL* handle) {
    return allocator_of(mid).GetFrameHDL(mid, handle);
}

mfxStatus GeneralAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
    // One request is served whole by one allocator, so the first id speaks for the entire
    // response.
    if (response->mids && isD3DMid(response->mids[0]))
        return m_D3DAllocator->FreeFrames(response);
    return m_SYSAllocator->FreeFrames(response);
}

mfxStatus GeneralAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    bool const video =
        request->Type & (MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET);
    mfxStatus const sts =
        video ? m_D3DAllocator->AllocFrames(request, response) : m_SYSAllocator->AllocFrames(request, response);
    StoreFrameMids(video, response);
    return sts;
}

void GeneralAllocator::StoreFrameMids(bool isD3DFrames, mfxFrameAllocResponse* response) {
    std::lock_guard lock(m_mx);
    for (mfxU32 i = 0; response->mids && i < response->NumFrameActual; ++i)
        m_Mids.emplace(response->mids[i], isD3DFrames);
}

bool GeneralAllocator::isD3DMid(mfxHDL mid) {
    // The lock covers just the lookup and is released before the chosen allocator is called. An id
    // with no record counts as system memory.
    std::lock_guard lock(m_mx);
    auto const it = m_Mids.find(mid);
    return it != m_Mids.end() && it->second;
}

}  // namespace TranscodingSample
