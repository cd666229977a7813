// The base of the Media SDK frame allocators: the SDK's callbacks turned into virtual calls.
#include "tessaline/hw/frameallocator.hpp"

#include <algorithm>

// Fills in the SDK's table of C callbacks. pthis is stored as the base class pointer, the type the
// callbacks cast it back to. It must stay valid while a session uses the allocator, so the object
// must not move meanwhile.
MFXFrameAllocator::MFXFrameAllocator() {
    pthis = this;
    Alloc = Alloc_;
    Lock = Lock_;
    Unlock = Unlock_;
    GetHDL = GetHDL_;
    Free = Free_;
}

// A null pthis is answered with an allocation failure, here and in the callbacks below.
mfxStatus MFXFrameAllocator::Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->AllocFrames(request, response) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->LockFrame(mid, ptr) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->UnlockFrame(mid, ptr) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->GetFrameHDL(mid, handle) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXFrameAllocator::Free_(mfxHDL pthis, mfxFrameAllocResponse* response) {
    return pthis ? static_cast<MFXFrameAllocator*>(pthis)->FreeFrames(response) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus BaseFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
    if (!request)
        return MFX_ERR_NULL_PTR;
    // The request has to carry at least one of the bits in the mask.
    return (request->Type & MEMTYPE_FROM_MASK) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

// Compares the first id and the count, not the array pointers, so a response with its own copy of
// the ids matches too. Cleared ids match nothing, so an emptied entry is not found again.
bool BaseFrameAllocator::IsSame(mfxFrameAllocResponse const& a, mfxFrameAllocResponse const& b) {
    return a.mids && b.mids && a.mids[0] == b.mids[0] && a.NumFrameActual == b.NumFrameActual;
}

mfxStatus BaseFrameAllocator::AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    if (!request || !response || request->NumFrameSuggested == 0)
        return MFX_ERR_MEMORY_ALLOC;
    if (CheckRequestType(request) != MFX_ERR_NONE)
        return MFX_ERR_UNSUPPORTED;

    mfxU16 const shared = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;
    // Decoder frames used outside the SDK are shared by crop size. Once 10 frames exist for
    // 1920x1080, a request of that size needing at least 8 gets the same frames and raises the
    // count, while one needing 12 fails.
    if ((request->Type & shared) == shared) {
        auto found = std::find_if(m_ExtResponses.begin(), m_ExtResponses.end(), [&](UniqueResponse const& r) {
            return r.m_cropw == request->Info.CropW && r.m_croph == request->Info.CropH;
        });
        if (found != m_ExtResponses.end()) {
            if (found->NumFrameActual < request->NumFrameMin)
                return MFX_ERR_MEMORY_ALLOC;
            ++found->m_refCount;
            *response = *found;
            return MFX_ERR_NONE;
        }
        mfxStatus const sts = AllocImpl(request, response);
        if (sts == MFX_ERR_NONE)
            m_ExtResponses.emplace_back(*response, request->Info.CropW, request->Info.CropH,
                                        request->Type & MEMTYPE_FROM_MASK);
        return sts;
    }

    // The entry is added first, so a list that cannot grow fails before there are frames to leak.
    m_responses.push_back(mfxFrameAllocResponse{});
    mfxStatus const sts = AllocImpl(request, response);
    if (sts != MFX_ERR_NONE) {
        m_responses.pop_back();
        return sts;
    }
    m_responses.back() = *response;
    return MFX_ERR_NONE;
}

// The caller's own response is the one released, so it is the caller's that ends empty.
mfxStatus BaseFrameAllocator::FreeFrames(mfxFrameAllocResponse* response) {
    if (!response)
        return MFX_ERR_INVALID_HANDLE;
    auto same = [response](mfxFrameAllocResponse const& r) { return IsSame(r, *response); };
    if (auto it = std::find_if(m_ExtResponses.begin(), m_ExtResponses.end(), same); it != m_ExtResponses.end()) {
        // Other holders remain, so the frames live on and the caller's response is left as it is.
        if (--it->m_refCount > 0)
            return MFX_ERR_NONE;
        mfxStatus const sts = ReleaseResponse(response);
        // The entry goes even if the release failed, so the same frames cannot be released twice
        // through this list.
        m_ExtResponses.erase(it);
        return sts;
    }
    if (auto it = std::find_if(m_responses.begin(), m_responses.end(), same); it != m_responses.end()) {
        mfxStatus const sts = ReleaseResponse(response);
        m_responses.erase(it);
        return sts;
    }
    return MFX_ERR_INVALID_HANDLE;
}

// Internal responses stay listed with their ids cleared, so a second Close frees nothing.
mfxStatus BaseFrameAllocator::Close() {
    // Shared frames are released whatever their count, so no holder may use them afterwards.
    for (auto& r : m_ExtResponses)
        ReleaseResponse(&r);
    m_ExtResponses.clear();
    for (auto& r : m_responses)
        ReleaseResponse(&r);
    return MFX_ERR_NONE;
}
