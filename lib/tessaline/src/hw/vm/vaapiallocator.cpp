// The VA-API frame allocator: surfaces and encoder bitstream buffers on a VA display.
#include "tessaline/hw/vaapiallocator.hpp"

#include <limits>
#include <memory>
#include <new>

namespace {

// An allocation is three arrays of one element a frame: the VA ids, the frame records and
// the memory ids handed out. Memory id i is record i's address and record i points at VA
// id i, so the first memory id leads back to all three.
struct Arrays {
    // One row of ids serves both kinds of frame: surface ids, or coded buffer ids for
    // MFX_FOURCC_P8. Until AllocImpl releases the three pointers, an early return frees the arrays
    // but not the VA objects behind the ids.
    std::unique_ptr<VASurfaceID[]> ids;
    std::unique_ptr<vaapiMemId[]> records;
    std::unique_ptr<mfxMemId[]> mids;
};

// Turns a failed allocation into false, so that AllocImpl can answer with a status instead of an
// exception. Arrays made before the failure stay in a and go when the caller's Arrays does.
bool make_arrays(Arrays& a, size_t n) {
    try {
        a.ids = std::make_unique<VASurfaceID[]>(n);
        a.records = std::make_unique<vaapiMemId[]>(n);
        a.mids = std::make_unique<mfxMemId[]>(n);
        return true;
    } catch (std::bad_alloc const&) {
        return false;
    }
}

// Gives null for a null memory id and for a record not linked to a VA id, so callers test once.
// The cast itself checks nothing: mid must come from a response that has not been released.
vaapiMemId* record_of(mfxMemId mid) {
    auto* record = static_cast<vaapiMemId*>(mid);
    return record && record->m_surface ? record : nullptr;
}

}  // namespace

// Folds VA-API's many errors into the few that Media SDK callers tell apart; a bad surface and a
// bad display both become MFX_ERR_NOT_INITIALIZED. Codes not listed become MFX_ERR_UNKNOWN, so a
// failure never reads as success.
mfxStatus va_to_mfx_status(VAStatus va_res) {
    switch (va_res) {
        case VA_STATUS_SUCCESS:
            return MFX_ERR_NONE;
        case VA_STATUS_ERROR_ALLOCATION_FAILED:
            return MFX_ERR_MEMORY_ALLOC;
        case VA_STATUS_ERROR_INVALID_DISPLAY:
        case VA_STATUS_ERROR_INVALID_CONFIG:
        case VA_STATUS_ERROR_INVALID_CONTEXT:
        case VA_STATUS_ERROR_INVALID_SURFACE:
        case VA_STATUS_ERROR_INVALID_BUFFER:
        case VA_STATUS_ERROR_INVALID_IMAGE:
        case VA_STATUS_ERROR_INVALID_SUBPICTURE:
            return MFX_ERR_NOT_INITIALIZED;
        case VA_STATUS_ERROR_ATTR_NOT_SUPPORTED:
        case VA_STATUS_ERROR_UNSUPPORTED_PROFILE:
        case VA_STATUS_ERROR_UNSUPPORTED_ENTRYPOINT:
        case VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT:
        case VA_STATUS_ERROR_UNSUPPORTED_BUFFERTYPE:
        case VA_STATUS_ERROR_FLAG_NOT_SUPPORTED:
        case VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED:
            return MFX_ERR_UNSUPPORTED;
        case VA_STATUS_ERROR_INVALID_PARAMETER:
            return MFX_ERR_INVALID_VIDEO_PARAM;
        default:
            return MFX_ERR_UNKNOWN;
    }
}

// Zero means the format cannot be allocated, and AllocImpl refuses it. The value for MFX_FOURCC_P8
// only has to be non-zero there, because coded buffers are created without a pixel format.
unsigned int ConvertMfxFourccToVAFormat(mfxU32 fourcc) {
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            return VA_FOURCC_NV12;
        case MFX_FOURCC_YV12:
            return VA_FOURCC_YV12;
        case MFX_FOURCC_YUY2:
            return VA_FOURCC_YUY2;
        case MFX_FOURCC_RGB4:
            return VA_FOURCC_ARGB;
        case MFX_FOURCC_P8:
            return VA_FOURCC_P208;
        default:
            return 0;
    }
}

// Closing here, while the object is still a vaapiFrameAllocator, lets any virtual call made by the
// base Close reach this class's overrides; from the base destructor it could not.
vaapiFrameAllocator::~vaapiFrameAllocator() {
    Close();
}

mfxStatus vaapiFrameAllocator::Init(mfxAllocatorParams* pParams) {
    // The cast gives null both for a null pointer and for parameters of another allocator type, so
    // one test covers the two.
    auto* params = dynamic_cast<vaapiAllocatorParams*>(pParams);
    if (!params || !params->m_dpy)
        return MFX_ERR_NOT_INITIALIZED;
    // The display is borrowed: this class does not terminate it, and it must stay open until every
    // response is released, since releasing destroys VA objects on it.
    m_dpy = params->m_dpy;
    return MFX_ERR_NONE;
}

mfxStatus vaapiFrameAllocator::Close() {
    return BaseFrameAllocator::Close();
}

mfxStatus vaapiFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
    if (mfxStatus sts = BaseFrameAllocator::CheckRequestType(request); sts != MFX_ERR_NONE)
        return sts;
    // Either bit is enough. A request with neither, such as one for system memory alone, is
    // refused.
    mfxU16 const video = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
    return (request->Type & video) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

// All frames or none: on any failure nothing stays allocated and the response is empty.
mfxStatus vaapiFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    *response = {};
    mfxU32 const fourcc = request->Info.FourCC;
    unsigned int const va_fourcc = ConvertMfxFourccToVAFormat(fourcc);
    mfxU16 const n = request->NumFrameSuggested;
    Arrays a;
    // Zero frames are refused because ReleaseResponse finds the arrays through memory id 0, which
    // must exist.
    if (va_fourcc == 0 || n == 0 || !make_arrays(a, n))
        return MFX_ERR_MEMORY_ALLOC;

    if (fourcc != MFX_FOURCC_P8) {
        // The attribute asks for the exact pixel layout, which the render target format in the
        // call below does not settle alone.
        VASurfaceAttrib attrib{};
        attrib.type = VASurfaceAttribPixelFormat;
        attrib.flags = VA_SURFACE_ATTRIB_SETTABLE;
        attrib.value.type = VAGenericValueTypeInteger;
        attrib.value.value.i = static_cast<int32_t>(va_fourcc);
        VAStatus const va = vaCreateSurfaces(m_dpy, VA_RT_FORMAT_YUV420, request->Info.Width, request->Info.Height,
                                             a.ids.get(), n, &attrib, 1);
        if (va != VA_STATUS_SUCCESS)
            return va_to_mfx_status(va);
    } else {
        // This is 1.5625 bytes a pixel: 1920x1088 gives 3264000. The product is taken in 64 bits
        // because 4096x4096 times 400 is already past 32 bits before the division.
        uint64_t const size = uint64_t{request->Info.Width} * request->Info.Height * 400 / 256;
        if (size > std::numeric_limits<unsigned int>::max())
            return MFX_ERR_MEMORY_ALLOC;
        for (mfxU16 i = 0; i < n; ++i) {
            // The request's AllocId is used as the VA context on which the coded buffers are made.
            VAStatus const va = vaCreateBuffer(m_dpy, request->AllocId, VAEncCodedBufferType,
                                               static_cast<unsigned int>(size), 1, nullptr, &a.ids[i]);
            if (va != VA_STATUS_SUCCESS) {
                // Buffers are made one at a time, so a failure at i = 3 has to destroy buffers 0
                // to 2; id 3 was never filled in.
                for (mfxU16 made = 0; made < i; ++made)
                    vaDestroyBuffer(m_dpy, a.ids[made]);
                return va_to_mfx_status(va);
            }
        }
    }

    for (mfxU16 i = 0; i < n; ++i) {
        a.records[i].m_fourcc = fourcc;
        a.records[i].m_surface = &a.ids[i];
        a.mids[i] = &a.records[i];
    }
    // From here the response owns everything. The two dropped pointers are not lost, since memory
    // id 0 is the first record and that record points at the first VA id. Nothing between the
    // releases can fail.
    a.ids.release();
    a.records.release();
    response->mids = a.mids.release();
    response->NumFrameActual = n;
    return MFX_ERR_NONE;
}

// Maps a frame for the CPU and fills ptr with its plane addresses. A surface's derived image is
// kept in its record for UnlockFrame to undo, so each successful lock needs its unlock before the
// next lock of that frame.
mfxStatus vaapiFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) {
    vaapiMemId* record = record_of(mid);
    if (!record)
        return MFX_ERR_INVALID_HANDLE;
    if (!ptr)
        return MFX_ERR_NULL_PTR;
    // A coded buffer has no planes: Y alone is set, to the bytes of the first segment.
    if (record->m_fourcc == MFX_FOURCC_P8) {
        VACodedBufferSegment* segment = nullptr;
        VAStatus const va = vaMapBuffer(m_dpy, *record->m_surface, reinterpret_cast<void**>(&segment));
        if (va == VA_STATUS_SUCCESS)
            ptr->Y = static_cast<mfxU8*>(segment->buf);
        return va_to_mfx_status(va);
    }
    // Waits for pending work on the surface, so that the CPU does not read a half-drawn picture.
    if (VAStatus va = vaSyncSurface(m_dpy, *record->m_surface); va != VA_STATUS_SUCCESS)
        return va_to_mfx_status(va);
    if (VAStatus va = vaDeriveImage(m_dpy, *record->m_surface, &record->m_image); va != VA_STATUS_SUCCESS)
        return va_to_mfx_status(va);
    void* mapped = nullptr;
    if (VAStatus va = vaMapBuffer(m_dpy, record->m_image.buf, &mapped); va != VA_STATUS_SUCCESS)
        return va_to_mfx_status(va);

    VAImage const& image = record->m_image;
    auto* const m = static_cast<mfxU8*>(mapped);
    // The driver chooses the derived image's layout, so it is checked against the format the frame
    // was allocated with before addresses are worked out from it.
    switch (image.format.fourcc) {
        case VA_FOURCC_NV12:
            if (record->m_fourcc != MFX_FOURCC_NV12)
                return MFX_ERR_LOCK_MEMORY;
            ptr->Y = m + image.offsets[0];
            ptr->U = m + image.offsets[1];
            // NV12 interleaves chroma as U, V, U, V, so V starts one byte after U.
            ptr->V = ptr->U + 1;
            break;
        case VA_FOURCC_YV12:
            if (record->m_fourcc != MFX_FOURCC_YV12)
                return MFX_ERR_LOCK_MEMORY;
            ptr->Y = m + image.offsets[0];
            // YV12 stores the V plane ahead of the U plane, hence offset 1 for V and 2 for U.
            ptr->V = m + image.offsets[1];
            ptr->U = m + image.offsets[2];
            break;
        case VA_FOURCC_YUY2:
            if (record->m_fourcc != MFX_FOURCC_YUY2)
                return MFX_ERR_LOCK_MEMORY;
            ptr->Y = m + image.offsets[0];
            // The bytes run Y, U, Y, V, which puts U at 1 and V at 3.
            ptr->U = ptr->Y + 1;
            ptr->V = ptr->Y + 3;
            break;
        case VA_FOURCC_ARGB:
            if (record->m_fourcc != MFX_FOURCC_RGB4)
                return MFX_ERR_LOCK_MEMORY;
            // In memory the bytes run B, G, R, A, the reverse of the order in the format's name.
            ptr->B = m + image.offsets[0];
            ptr->G = ptr->B + 1;
            ptr->R = ptr->B + 2;
            ptr->A = ptr->B + 3;
            break;
        default:
            return MFX_ERR_LOCK_MEMORY;
    }
    ptr->Pitch = static_cast<mfxU16>(image.pitches[0]);
    return MFX_ERR_NONE;
}

// VA-API's answers are not looked at: there is nothing left to do about them here.
mfxStatus vaapiFrameAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* ptr) {
    vaapiMemId* record = record_of(mid);
    if (!record)
        return MFX_ERR_INVALID_HANDLE;
    if (record->m_fourcc == MFX_FOURCC_P8) {
        vaUnmapBuffer(m_dpy, *record->m_surface);
        return MFX_ERR_NONE;
    }
    // Undoes LockFrame backwards: the image's buffer is unmapped before the image that owns it is
    // destroyed.
    vaUnmapBuffer(m_dpy, record->m_image.buf);
    vaDestroyImage(m_dpy, record->m_image.image_id);
    if (ptr) {
        // R, G and B share storage with Y, U and V in mfxFrameData, so only A needs a reset of its
        // own.
        ptr->Pitch = 0;
        ptr->Y = nullptr;
        ptr->U = nullptr;
        ptr->V = nullptr;
        ptr->A = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus vaapiFrameAllocator::GetFrameHDL(mfxMemId mid, mfxHDL* handle) {
    // The handle is the address of the VA id, not the id itself. It points into the response's id
    // array and dies with it in ReleaseResponse.
    vaapiMemId* record = record_of(mid);
    if (!handle || !record)
        return MFX_ERR_INVALID_HANDLE;
    *handle = record->m_surface;
    return MFX_ERR_NONE;
}

mfxStatus vaapiFrameAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
    if (!response)
        return MFX_ERR_NULL_PTR;
    if (response->mids) {
        // Takes back the ownership AllocImpl gave away. It relies on mids[0] still being the first
        // record, so callers must not reorder the array.
        std::unique_ptr<vaapiMemId[]> const records(static_cast<vaapiMemId*>(response->mids[0]));
        std::unique_ptr<VASurfaceID[]> const ids(records[0].m_surface);
        // The first record speaks for all, as AllocImpl gives every frame of a response the same
        // format.
        bool const coded = records[0].m_fourcc == MFX_FOURCC_P8;
        for (mfxU16 i = 0; coded && i < response->NumFrameActual; ++i)
            vaDestroyBuffer(m_dpy, ids[i]);
        if (!coded)
            vaDestroySurfaces(m_dpy, ids.get(), response->NumFrameActual);
        std::unique_ptr<mfxMemId[]> const mids(response->mids);
        // With mids null, a second release of the same response destroys nothing.
        response->mids = nullptr;
    }
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
}
