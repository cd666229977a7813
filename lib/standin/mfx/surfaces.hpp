// Access to, locking of and picture conversion for the application's frame surfaces.
#pragma once

// Pixel access to the application's frame surfaces, the lock counts the runtime keeps on
// them, and the conversions between FFmpeg pictures and NV12 surfaces.

#include <mfxvideo.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace standin::mfx {

// The planes of a surface while this lives: a surface in system memory has them in its
// Data, one in video memory is locked through the application's frame allocator. Opaque
// surfaces would be mapped here too.
class MappedSurface {
public:
    MappedSurface(mfxFrameSurface1& s, mfxFrameAllocator* allocator);
    ~MappedSurface();
    MappedSurface(MappedSurface const&) = delete;
    MappedSurface& operator=(MappedSurface const&) = delete;

    mfxStatus status() const { return _status; }
    mfxU8* y() const { return _data.Y; }
    mfxU8* uv() const { return _data.UV; }
    int pitch() const { return (_data.PitchHigh << 16) | _data.PitchLow; }

private:
    mfxFrameSurface1& _surface;
    mfxFrameAllocator* _allocator = nullptr;
    mfxFrameData _data{};
    mfxStatus _status = MFX_ERR_NONE;
};

// The runtime's hold on a surface, as the application sees it in Data.Locked.
void lock(mfxFrameSurface1& s);
void unlock(mfxFrameSurface1& s);
bool is_locked(mfxFrameSurface1 const& s);

// Width and height of a surface's picture: its crop, or its whole size without one.
int crop_width(mfxFrameInfo const& info);
int crop_height(mfxFrameInfo const& info);

// Converts and scales pictures, keeping its scaler between calls of the same geometry.
class Converter {
public:
    Converter() = default;
    ~Converter();
    Converter(Converter const&) = delete;
    Converter& operator=(Converter const&) = delete;

    // Writes the picture into the NV12 surface's crop rectangle.
    mfxStatus to_surface(AVFrame const& picture, mfxFrameSurface1& s, mfxFrameAllocator* allocator);
    // Scales the crop of one NV12 surface into the crop of another.
    mfxStatus between(mfxFrameSurface1& in, mfxFrameSurface1& out, mfxFrameAllocator* allocator);

private:
    mfxStatus scale(uint8_t const* const src[], int const src_stride[], AVPixelFormat src_fmt, int sw, int sh,
                    MappedSurface& dst, mfxFrameInfo const& dst_info);

    SwsContext* _sws = nullptr;
};

// A new NV12 picture holding the crop of an NV12 surface; null with status on failure.
AVFrame* read_surface(mfxFrameSurface1& s, mfxFrameAllocator* allocator, int width, int height, mfxStatus& status);

}  // namespace standin::mfx
