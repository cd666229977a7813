// The allocator the opaque pipelines share: video memory to VA-API, the rest to system memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "tessaline/hw/sysmemallocator.hpp"

namespace TranscodingSample {

// The frame allocator the opaque decoder's and encoder's sessions share: video-memory
// requests go to a VA-API allocator, the others to a system-memory one, and every memory
// id handed out is routed back to the allocator that made it.
class GeneralAllocator : public BaseFrameAllocator {
public:
    GeneralAllocator();
    ~GeneralAllocator() override;

    // pParams is the VA-API allocator's (the display); the system-memory one takes none.
    mfxStatus Init(mfxAllocatorParams* pParams) override;
    mfxStatus Close() override;
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;

    // An id keeps the kind it was first recorded with.
    void StoreFrameMids(bool isD3DFrames, mfxFrameAllocResponse* response);
    // False for an id never handed out.
    bool isD3DMid(mfxHDL mid);

protected:
    mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    MFXFrameAllocator& allocator_of(mfxMemId mid);

    // Both sessions' threads allocate and look ids up.
    std::mutex m_mx;
    std::map<void*, bool> m_Mids;
    std::unique_ptr<BaseFrameAllocator> m_D3DAllocator;
    std::unique_ptr<SysMemFrameAllocator> m_SYSAllocator;
};

}  // namespace TranscodingSample
