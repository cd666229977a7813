// The system-memory allocators: zero-filled process memory behind tagged headers.
#pragma once

// Frames in process memory: each frame is one buffer of a buffer allocator, tagged and
// laid out for its FourCC, whose memory id is the buffer's.

#include <memory>

#include "tessaline/hw/frameallocator.hpp"

// The SDK's mfxBufferAllocator record with virtual operations behind it.
class MFXBufferAllocator : public mfxBufferAllocator {
public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator() = default;
    MFXBufferAllocator(MFXBufferAllocator const&) = delete;
    MFXBufferAllocator& operator=(MFXBufferAllocator const&) = delete;

    virtual mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) = 0;
    virtual mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) = 0;
    virtual mfxStatus UnlockBuffer(mfxMemId mid) = 0;
    virtual mfxStatus FreeBuffer(mfxMemId mid) = 0;

private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxU8** ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxMemId mid);
};

// Zero-filled blocks of process memory behind a tagged header; a buffer's memory id is
// its block's address.
class SysMemBufferAllocator : public MFXBufferAllocator {
public:
    mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override;
    mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) override;
    mfxStatus UnlockBuffer(mfxMemId mid) override;
    mfxStatus FreeBuffer(mfxMemId mid) override;
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
    ~SysMemFrameAllocator() override;

    // Takes no parameters: a parameter block is MFX_ERR_NOT_INITIALIZED.
    mfxStatus Init(mfxAllocatorParams* pParams) override;
    mfxStatus Close() override;
    mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) override;
    // System memory has no native handle.
    mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;

protected:
    mfxStatus CheckRequestType(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    std::unique_ptr<MFXBufferAllocator> m_pBufferAllocator;
};
