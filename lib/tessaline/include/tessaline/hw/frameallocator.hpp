// The base of the Media SDK frame allocators: the SDK's callbacks turned into virtual calls.
#pragma once

// Frame allocators: the Media SDK asks its host for picture memory through an
// mfxFrameAllocator record. MFXFrameAllocator is that record with virtual operations
// behind it; BaseFrameAllocator checks requests and keeps the responses it handed out,
// sharing decoder output frames between requests of the same size.

#include <list>

#include <mfxvideo.h>

// Parameters of an allocator's Init; each kind of memory derives its own.
struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() = default;
};

// The record a session is given points back to this object; the static callbacks turn
// the SDK's calls into virtual ones.
class MFXFrameAllocator : public mfxFrameAllocator {
public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator() = default;
    MFXFrameAllocator(MFXFrameAllocator const&) = delete;
    MFXFrameAllocator& operator=(MFXFrameAllocator const&) = delete;

    virtual mfxStatus Init(mfxAllocatorParams* pParams) = 0;
    virtual mfxStatus Close() = 0;
    virtual mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) = 0;
    virtual mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) = 0;
    virtual mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) = 0;
    virtual mfxStatus FreeFrames(mfxFrameAllocResponse* response) = 0;

private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxFrameAllocResponse* response);
};

class BaseFrameAllocator : public MFXFrameAllocator {
public:
    // The MFX_MEMTYPE_FROM_* bits of a request's type.
    static constexpr mfxU16 MEMTYPE_FROM_MASK = 0x0F00;

    mfxStatus Close() override;
    mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus FreeFrames(mfxFrameAllocResponse* response) override;

protected:
    virtual mfxStatus CheckRequestType(mfxFrameAllocRequest* request);
    virtual mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

private:
    // Decoder output frames, handed to every request of their crop size.
    struct UniqueResponse : mfxFrameAllocResponse {
        UniqueResponse(mfxFrameAllocResponse const& r, mfxU16 cropw, mfxU16 croph, mfxU16 type)
            : mfxFrameAllocResponse(r), m_cropw(cropw), m_croph(croph), m_type(type) {}

        mfxU16 m_cropw;
        mfxU16 m_croph;
        mfxU32 m_refCount = 1;
        mfxU16 m_type;
    };

    static bool IsSame(mfxFrameAllocResponse const& a, mfxFrameAllocResponse const& b);

    std::list<mfxFrameAllocResponse> m_responses;
    std::list<UniqueResponse> m_ExtResponses;
};
