// The system-memory allocators: zero-filled process memory behind tagged headers.
#include "tessaline/hw/sysmemallocator.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace {

// "BUFF" and "FRME" in memory order.
constexpr mfxU32 buffer_tag = 0x46465542;
constexpr mfxU32 frame_tag = 0x454D5246;

// Sits at the very start of a block, so the memory id is both the block's address and the header's
// address.
struct sBuffer {
    mfxU32 id;
    mfxU32 nbytes;
    mfxU16 type;
};

// Sits at the start of a buffer's data, giving each frame block the order buffer header, frame
// header, pixels. The stored info lets LockFrame rebuild the planes from the id alone.
struct sFrame {
    mfxU32 id;
    mfxFrameInfo info;
};

// Headers are padded to 32 bytes so the data behind them stays aligned.
constexpr size_t align32(size_t v) {
    // Adding 31 and clearing the low five bits rounds up: 1080 becomes 1111, then 1088, while 1920
    // stays 1920.
    return (v + 31) & ~size_t{31};
}
constexpr size_t buffer_header = align32(sizeof(sBuffer));
constexpr size_t frame_header = align32(sizeof(sFrame));

// A tagged block, or null for an id that is not one.
sBuffer* buffer_of(mfxMemId mid) {
    auto* b = static_cast<sBuffer*>(mid);
    return b && b->id == buffer_tag ? b : nullptr;
}

// Pixel bytes without either header, and the length of one row in bytes rather than pixels.
struct Layout {
    uint64_t bytes;
    mfxU32 pitch;
};

// Rows and columns are rounded up to 32; sizes are counted wide enough not to wrap.
std::optional<Layout> layout(mfxFrameInfo const& info) {
    uint64_t const w = align32(info.Width);
    uint64_t const h = align32(info.Height);
    switch (info.FourCC) {
        case MFX_FOURCC_NV12:
        case MFX_FOURCC_YV12:
            // Full-size luma plus two quarter-size chroma planes. For 1920x1080 that is 1920 *
            // 1088 + 2 * 960 * 544 = 3133440 bytes with a pitch of 1920.
            return Layout{w * h + 2 * (w / 2) * (h / 2), static_cast<mfxU32>(w)};
        case MFX_FOURCC_YUY2:
            return Layout{2 * w * h, static_cast<mfxU32>(2 * w)};
        case MFX_FOURCC_RGB3:
            return Layout{3 * w * h, static_cast<mfxU32>(3 * w)};
        case MFX_FOURCC_RGB4:
            return Layout{4 * w * h, static_cast<mfxU32>(4 * w)};
        default:
            return std::nullopt;
    }
}

// Points the plane fields into the pixels at p, using the same rounded sizes as layout. The format
// must be one layout knows, because its result is used unchecked; AllocImpl refuses other formats
// before it writes a frame header. Its size limit also keeps w * h within 32 bits.
void set_planes(mfxFrameInfo const& info, mfxU8* p, mfxFrameData& d) {
    mfxU32 const w = static_cast<mfxU32>(align32(info.Width));
    mfxU32 const h = static_cast<mfxU32>(align32(info.Height));
    d.Pitch = static_cast<mfxU16>(layout(info)->pitch);
    switch (info.FourCC) {
        case MFX_FOURCC_NV12:
            d.Y = p;
            // U and V bytes alternate in one plane behind the luma, so V starts one byte after U.
            d.U = p + w * h;
            d.V = d.U + 1;
            break;
        case MFX_FOURCC_YV12:
            d.Y = p;
            // YV12 stores V before U. At 1920x1080 V starts at 2088960 and U 522240 bytes later,
            // at 2611200.
            d.V = p + w * h;
            d.U = d.V + (w / 2) * (h / 2);
            break;
        case MFX_FOURCC_YUY2:
            d.Y = p;
            // Pixels are packed in pairs as Y, U, Y, V, which puts the first V at byte 3.
            d.U = p + 1;
            d.V = p + 3;
            break;
        case MFX_FOURCC_RGB3:
            d.B = p;
            d.G = p + 1;
            d.R = p + 2;
            break;
        default:
            // Only MFX_FOURCC_RGB4 gets here: four bytes a pixel, blue first and alpha last.
            d.B = p;
            d.G = p + 1;
            d.R = p + 2;
            d.A = p + 3;
            break;
    }
}

}  // namespace

// Fills the C-style callback table with the static functions below. They receive pthis as an
// untyped handle and cast it back to this class, so it has to hold exactly this pointer.
MFXBufferAllocator::MFXBufferAllocator() {
    pthis = this;
    Alloc = Alloc_;
    Lock = Lock_;
    Unlock = Unlock_;
    Free = Free_;
}

mfxStatus MFXBufferAllocator::Alloc_(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->AllocBuffer(nbytes, type, mid) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::Lock_(mfxHDL pthis, mfxMemId mid, mfxU8** ptr) {
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->LockBuffer(mid, ptr) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::Unlock_(mfxHDL pthis, mfxMemId mid) {
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->UnlockBuffer(mid) : MFX_ERR_MEMORY_ALLOC;
}

mfxStatus MFXBufferAllocator::Free_(mfxHDL pthis, mfxMemId mid) {
    return pthis ? static_cast<MFXBufferAllocator*>(pthis)->FreeBuffer(mid) : MFX_ERR_MEMORY_ALLOC;
}

// A block is handed out through its memory id and taken back in FreeBuffer.
mfxStatus SysMemBufferAllocator::AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
    if (!mid)
        return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY))
        return MFX_ERR_UNSUPPORTED;
    std::unique_ptr<mfxU8[]> block;
    try {
        // The sum is made in size_t so that a large nbytes cannot wrap in 32 bits. make_unique
        // zeroes the block, and until release the pointer frees it on an early exit.
        block = std::make_unique<mfxU8[]>(size_t{nbytes} + buffer_header);
    } catch (std::bad_alloc const&) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    auto* header = reinterpret_cast<sBuffer*>(block.get());
    header->id = buffer_tag;
    header->nbytes = nbytes;
    header->type = type;
    *mid = block.release();
    return MFX_ERR_NONE;
}

// Keeps no lock count: the address is fixed for the block's life, so repeated locks give the same
// pointer and UnlockBuffer merely checks the id.
mfxStatus SysMemBufferAllocator::LockBuffer(mfxMemId mid, mfxU8** ptr) {
    if (!ptr)
        return MFX_ERR_NULL_PTR;
    sBuffer* b = buffer_of(mid);
    if (!b)
        return MFX_ERR_INVALID_HANDLE;
    *ptr = reinterpret_cast<mfxU8*>(b) + buffer_header;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::UnlockBuffer(mfxMemId mid) {
    return buffer_of(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::FreeBuffer(mfxMemId mid) {
    if (!buffer_of(mid))
        return MFX_ERR_INVALID_HANDLE;
    // Takes back the ownership AllocBuffer released; the block is deleted as the array it was
    // created as when this goes out of scope.
    std::unique_ptr<mfxU8[]> const block(static_cast<mfxU8*>(mid));
    return MFX_ERR_NONE;
}

SysMemFrameAllocator::~SysMemFrameAllocator() {
    // Closing has to happen here, while this class's overrides and m_pBufferAllocator still exist;
    // a base destructor would run after both are gone.
    Close();
}

mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* pParams) {
    if (pParams)
        return MFX_ERR_NOT_INITIALIZED;
    // A repeated Init keeps the existing buffer allocator, and with it the blocks already handed
    // out. After Close a new one is made.
    if (!m_pBufferAllocator)
        m_pBufferAllocator = std::make_unique<SysMemBufferAllocator>();
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() {
    // The base class closes first because ReleaseResponse returns MFX_ERR_NOT_INITIALIZED once the
    // buffer allocator is reset.
    mfxStatus const sts = BaseFrameAllocator::Close();
    m_pBufferAllocator.reset();
    return sts;
}

mfxStatus SysMemFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
    if (mfxStatus sts = BaseFrameAllocator::CheckRequestType(request); sts != MFX_ERR_NONE)
        return sts;
    return (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    auto const lay = layout(request->Info);
    if (!lay)
        return MFX_ERR_UNSUPPORTED;
    // One buffer holds the frame header and the pixels. The buffer allocator takes a 32-bit size,
    // so a larger total is refused instead of being cut: RGB4 at 32768x32768 needs 4294967296
    // pixel bytes, one more than fits.
    uint64_t const nbytes = lay->bytes + frame_header;
    if (nbytes > std::numeric_limits<mfxU32>::max())
        return MFX_ERR_MEMORY_ALLOC;

    MFXBufferAllocator& buffers = *m_pBufferAllocator;
    auto mids = std::make_unique<mfxMemId[]>(request->NumFrameSuggested);
    mfxU16 made = 0;
    // Stops at the first failure and keeps what was made. With a minimum of 5 and 8 suggested, 6
    // frames are a success with NumFrameActual 6, while 4 are freed and reported as an error.
    for (; made < request->NumFrameSuggested; ++made) {
        if (buffers.Alloc(buffers.pthis, static_cast<mfxU32>(nbytes), request->Type, &mids[made]) != MFX_ERR_NONE)
            break;
        mfxU8* data = nullptr;
        if (buffers.Lock(buffers.pthis, mids[made], &data) != MFX_ERR_NONE) {
            // This block is not yet counted in made, so the clean-up below would miss it.
            buffers.Free(buffers.pthis, mids[made]);
            break;
        }
        auto* header = reinterpret_cast<sFrame*>(data);
        header->id = frame_tag;
        header->info = request->Info;
        buffers.Unlock(buffers.pthis, mids[made]);
    }
    // Too few frames are given back, not left behind.
    if (made < request->NumFrameMin) {
        for (mfxU16 i = 0; i < made; ++i)
            buffers.Free(buffers.pthis, mids[i]);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The id array now belongs to the response, until ReleaseResponse deletes it.
    response->mids = mids.release();
    response->NumFrameActual = made;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) {
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    if (!ptr)
        return MFX_ERR_NULL_PTR;
    MFXBufferAllocator& buffers = *m_pBufferAllocator;
    mfxU8* data = nullptr;
    if (mfxStatus sts = buffers.Lock(buffers.pthis, mid, &data); sts != MFX_ERR_NONE)
        return sts;
    auto const* header = reinterpret_cast<sFrame const*>(data);
    // The buffer tag was checked by Lock; this second tag tells a frame from a plain buffer of the
    // same allocator.
    if (header->id != frame_tag) {
        buffers.Unlock(buffers.pthis, mid);
        return MFX_ERR_INVALID_HANDLE;
    }
    set_planes(header->info, data + frame_header, *ptr);
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* ptr) {
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    MFXBufferAllocator& buffers = *m_pBufferAllocator;
    mfxStatus const sts = buffers.Unlock(buffers.pthis, mid);
    // The caller's pointers are cleared only after a valid unlock, and ptr may be null. R, G and B
    // share storage with Y, U and V in mfxFrameData, so they are cleared too.
    if (sts == MFX_ERR_NONE && ptr) {
        ptr->Pitch = 0;
        ptr->Y = nullptr;
        ptr->U = nullptr;
        ptr->V = nullptr;
    }
    return sts;
}

mfxStatus SysMemFrameAllocator::GetFrameHDL(mfxMemId, mfxHDL*) {
    // Frames in process memory have no device handle to give.
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus SysMemFrameAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
    if (!response)
        return MFX_ERR_NULL_PTR;
    if (!m_pBufferAllocator)
        return MFX_ERR_NOT_INITIALIZED;
    if (response->mids) {
        MFXBufferAllocator& buffers = *m_pBufferAllocator;
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i)
            if (response->mids[i])
                if (mfxStatus sts = buffers.Free(buffers.pthis, response->mids[i]); sts != MFX_ERR_NONE)
                    return sts;
        // Adopts the array AllocImpl released, after the frames it lists have been freed, and
        // deletes it at the end of this block.
        std::unique_ptr<mfxMemId[]> const released(response->mids);
    }
    // With mids null, releasing the same response again frees nothing.
    response->mids = nullptr;
    return MFX_ERR_NONE;
}
