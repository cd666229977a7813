// A pipeline's frame allocator: VA-API surfaces for video memory, mapped system memory otherwise.
#pragma once

// What the decode and encode pipelines share in setting up a Media SDK session: opening
// it, and the frame allocator with the surfaces made from it.

#include <memory>
#include <vector>

#include <mfxvideo++.h>

#include "tessaline/hw/frameallocator.hpp"

// Opens the session on the graphics device (any adapter, then the first one), or on the
// software implementation; d3d11 asks for that interface of the device.
mfxStatus OpenSession(MFXVideoSession& session, mfxVersion version, bool hardware, bool d3d11);

// A pipeline's frame allocator. For video memory its frames are VA-API surfaces on the
// display, and the session is given the allocator to reach them; for system memory the
// pipeline alone uses it and keeps its surfaces mapped for their whole life.
class PipelineAllocator {
public:
    mfxStatus Create(MFXVideoSession& session, bool video_memory, mfxHDL display);
    // The allocator goes before its parameters and the display its frames live on.
    void Delete();

    // Allocates the request and makes one surface a frame, of the request's frame info.
    mfxStatus AllocSurfaces(mfxFrameAllocRequest& request, mfxFrameAllocResponse& response,
                            std::vector<mfxFrameSurface1>& surfaces);
    void FreeSurfaces(mfxFrameAllocResponse& response, std::vector<mfxFrameSurface1>& surfaces);

    MFXFrameAllocator& allocator() { return *m_pMFXAllocator; }
    // The session allocates through it: surfaces are mapped around each use.
    bool external() const { return m_bExternalAlloc; }

private:
    std::unique_ptr<MFXFrameAllocator> m_pMFXAllocator;
    std::unique_ptr<mfxAllocatorParams> m_pmfxAllocatorParams;
    bool m_bExternalAlloc = false;
};
