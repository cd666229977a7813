// The VA-API frame allocator: surfaces and encoder bitstream buffers on a VA display.
#pragma once

// Frames in video memory: VA-API surfaces on one display, and VA coded buffers for the
// encoder's bitstreams (FourCC P8). A frame's memory id is the address of its record.

#include <va/va.h>

#include "tessaline/hw/frameallocator.hpp"

struct vaapiAllocatorParams : mfxAllocatorParams {
    VADisplay m_dpy = nullptr;
};

// One frame: m_surface points into the allocation's array of VA ids.
struct vaapiMemId {
    VASurfaceID* m_surface;
    VAImage m_image;
    mfxU32 m_fourcc;
    mfxU8* m_sys_buffer;
    mfxU8* m_va_buffer;
};

// The Media SDK status of a VA-API status.
mfxStatus va_to_mfx_status(VAStatus va_res);

// The VA pixel format of a Media SDK FourCC, or 0 for one without.
unsigned int ConvertMfxFourccToVAFormat(mfxU32 fourcc);

// The display stays its creator's and must outlive the allocator and every frame it made.
class vaapiFrameAllocator : public BaseFrameAllocator {
public:
    ~vaapiFrameAllocator() override;

    // Needs a vaapiAllocatorParams with a display.
    mfxStatus Init(mfxAllocatorParams* pParams) override;
    mfxStatus Close() override;
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;

protected:
    mfxStatus CheckRequestType(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    VADisplay m_dpy = nullptr;
};
