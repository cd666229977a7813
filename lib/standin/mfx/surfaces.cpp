// Surface pixels, lock counts and picture conversions of the Media SDK stand-in.
#include "surfaces.hpp"

#include <atomic>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace standin::mfx {

// Surface pixels are reached through MappedSurface, which uses the planes in Data or locks video
// memory through the allocator for as long as it lives. Its status must be checked before the
// planes are used. Both Converter routes end in scale, which either copies or calls swscale, while
// read_surface copies the pixels into a new frame. Conversions neither read nor change the lock
// counts, so holding a surface is up to the caller.
MappedSurface::MappedSurface(mfxFrameSurface1& s, mfxFrameAllocator* allocator) : _surface(s) {
    if (s.Data.Y) {
        _data = s.Data;
    } else if (s.Data.MemId && allocator) {
        _status = allocator->Lock(allocator->pthis, s.Data.MemId, &_data);
        // Remembered only after a successful Lock, so the destructor unlocks exactly what was
        // locked here, even if the plane check below then fails.
        if (_status == MFX_ERR_NONE)
            _allocator = allocator;
    } else {
        _status = MFX_ERR_NULL_PTR;
    }
    if (_status == MFX_ERR_NONE && (!_data.Y || !_data.UV || pitch() == 0))
        _status = MFX_ERR_NULL_PTR;
}

MappedSurface::~MappedSurface() {
    if (_allocator)
        _allocator->Unlock(_allocator->pthis, _surface.Data.MemId, &_data);
}

void lock(mfxFrameSurface1& s) {
    // The count sits in the application's plain struct, so atomic_ref makes the change atomic when
    // surfaces are submitted and synchronised on different threads.
    std::atomic_ref<mfxU16>(s.Data.Locked).fetch_add(1);
}

void unlock(mfxFrameSurface1& s) {
    std::atomic_ref<mfxU16>(s.Data.Locked).fetch_sub(1);
}

bool is_locked(mfxFrameSurface1 const& s) {
    // atomic_ref needs a non-const object here; the load does not write to it.
    return std::atomic_ref<mfxU16>(const_cast<mfxU16&>(s.Data.Locked)).load() != 0;
}

int crop_width(mfxFrameInfo const& info) {
    return info.CropW ? info.CropW : info.Width;
}

int crop_height(mfxFrameInfo const& info) {
    return info.CropH ? info.CropH : info.Height;
}

Converter::~Converter() {
    sws_freeContext(_sws);
}

mfxStatus Converter::scale(uint8_t const* const src[], int const src_stride[], AVPixelFormat src_fmt, int sw, int sh,
                           MappedSurface& dst, mfxFrameInfo const& info) {
    if (dst.status() != MFX_ERR_NONE)
        return dst.status();
    int const dw = crop_width(info);
    int const dh = crop_height(info);
    // The crop must lie inside the surface or the writes would leave its planes. With Width 1920,
    // CropX 8 and CropW 0, dw is 1920 and 1928 exceeds 1920, so it is refused.
    if (info.FourCC != MFX_FOURCC_NV12 || info.CropX + dw > info.Width || info.CropY + dh > info.Height)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    int const p = dst.pitch();
    // NV12 chroma has half the rows but interleaved U and V, so only CropY is halved. With pitch
    // 1920, CropX 16 and CropY 8, luma starts at byte 15376 and chroma at 7696.
    uint8_t* planes[4] = {dst.y() + info.CropY * p + info.CropX, dst.uv() + info.CropY / 2 * p + info.CropX};
    int strides[4] = {p, p};
    // swscale's plain copy between NV12 pictures of one size skips the interleaved chroma
    // plane, taking it for a palette: such pictures are copied here.
    if (src_fmt == AV_PIX_FMT_NV12 && sw == dw && sh == dh) {
        av_image_copy(planes, strides, const_cast<uint8_t const**>(src), src_stride, AV_PIX_FMT_NV12, dw, dh);
        return MFX_ERR_NONE;
    }
    // A change of size or format frees the old context, so _sws must take the returned pointer.
    _sws = sws_getCachedContext(_sws, sw, sh, src_fmt, dw, dh, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!_sws)
        return MFX_ERR_MEMORY_ALLOC;
    sws_scale(_sws, src, src_stride, 0, sh, planes, strides);
    return MFX_ERR_NONE;
}

mfxStatus Converter::to_surface(AVFrame const& picture, mfxFrameSurface1& s, mfxFrameAllocator* allocator) {
    MappedSurface dst(s, allocator);
    return scale(picture.data, picture.linesize, static_cast<AVPixelFormat>(picture.format), picture.width,
                 picture.height, dst, s.Info);
}

mfxStatus Converter::between(mfxFrameSurface1& in, mfxFrameSurface1& out, mfxFrameAllocator* allocator) {
    MappedSurface src(in, allocator);
    // Checked before the plane pointers are computed, as a failed mapping may have none.
    if (src.status() != MFX_ERR_NONE)
        return src.status();
    mfxFrameInfo const& i = in.Info;
    int const p = src.pitch();
    uint8_t const* const planes[4] = {src.y() + i.CropY * p + i.CropX, src.uv() + i.CropY / 2 * p + i.CropX};
    int const strides[4] = {p, p};
    MappedSurface dst(out, allocator);
    return scale(planes, strides, AV_PIX_FMT_NV12, crop_width(i), crop_height(i), dst, out.Info);
}

AVFrame* read_surface(mfxFrameSurface1& s, mfxFrameAllocator* allocator, int width, int height, mfxStatus& status) {
    MappedSurface src(s, allocator);
    status = src.status();
    mfxFrameInfo const& i = s.Info;
    if (status == MFX_ERR_NONE &&
        (i.FourCC != MFX_FOURCC_NV12 || i.CropX + width > i.Width || i.CropY + height > i.Height))
        status = MFX_ERR_UNDEFINED_BEHAVIOR;
    if (status != MFX_ERR_NONE)
        return nullptr;
    AVFrame* f = av_frame_alloc();
    if (f) {
        f->format = AV_PIX_FMT_NV12;
        f->width = width;
        f->height = height;
    }
    if (!f || av_frame_get_buffer(f, 0) < 0) {
        // Handles both failures: it frees a frame without buffers and does nothing for a null one.
        av_frame_free(&f);
        status = MFX_ERR_MEMORY_ALLOC;
        return nullptr;
    }
    int const p = src.pitch();
    uint8_t const* planes[4] = {src.y() + i.CropY * p + i.CropX, src.uv() + i.CropY / 2 * p + i.CropX};
    int const strides[4] = {p, p};
    av_image_copy(f->data, f->linesize, planes, strides, AV_PIX_FMT_NV12, width, height);
    // The frame owns a copy of the pixels, so it outlives the mapping; the caller must free it.
    return f;
}

}  // namespace standin::mfx
