// VA-API stand-in: surfaces in process memory, images derived from them, and plain and
// coded buffers, all owned by their display.
#include <cstring>

#include "display.hpp"

namespace standin::va {

namespace {

// Large enough for every picture the engine handles, small enough that no size overflows.
constexpr unsigned max_side = 16384;

// Rounds up to the next multiple of 64 and keeps exact multiples: 1 gives 64, 64 stays 64, 65
// gives 128. The sum would wrap only near the top of 32 bits, and the widest row asked for here is
// 4 * 16384 = 65536 bytes.
constexpr uint32_t align64(uint32_t v) {
    return (v + 63) & ~63u;
}

// The pixel format a surface is asked for; NV12 unless an attribute names another.
uint32_t pixel_format(VASurfaceAttrib const* attribs, unsigned count) {
    // The first attribute that is a settable, integer pixel format wins and later ones are not
    // looked at. A null list gives NV12 whatever the count says. The value is returned unchecked,
    // as lay_out refuses the formats it does not know.
    for (unsigned i = 0; attribs && i < count; ++i)
        if (attribs[i].type == VASurfaceAttribPixelFormat && (attribs[i].flags & VA_SURFACE_ATTRIB_SETTABLE) &&
            attribs[i].value.type == VAGenericValueTypeInteger)
            return static_cast<uint32_t>(attribs[i].value.value.i);
    return VA_FOURCC_NV12;
}

// Lays out the planes of a surface; false for a pixel format the stand-in does not have.
bool lay_out(Surface& s) {
    uint32_t const w = s.width;
    uint32_t const h = s.height;
    // Chroma rows are rounded up so that an odd height keeps its last luma row covered: 1081 rows
    // need 541 chroma rows.
    uint32_t const ch = (h + 1) / 2;
    switch (s.fourcc) {
        case VA_FOURCC_NV12:
            s.planes = 2;
            // The interleaved chroma row holds a pair of bytes for every two pixels, so it is as
            // long as a luma row. For 1920x1080 the pitch is 1920, chroma starts at 2073600 and
            // the whole takes 3110400 bytes.
            s.pitches[0] = s.pitches[1] = align64(w);
            s.offsets[1] = s.pitches[0] * h;
            s.pixels.resize(s.offsets[1] + s.pitches[1] * ch);
            return true;
        case VA_FOURCC_YV12:
            s.planes = 3;
            s.pitches[0] = align64(w);
            // Halving is exact because the luma pitch is a multiple of 64. At 100x50 the pitches
            // are 128, 64 and 64, the chroma planes start at 6400 and 8000, and the total is 9600
            // bytes.
            s.pitches[1] = s.pitches[2] = s.pitches[0] / 2;
            s.offsets[1] = s.pitches[0] * h;
            s.offsets[2] = s.offsets[1] + s.pitches[1] * ch;
            s.pixels.resize(s.offsets[2] + s.pitches[2] * ch);
            return true;
        case VA_FOURCC_YUY2:
            s.planes = 1;
            s.pitches[0] = align64(2 * w);
            s.pixels.resize(s.pitches[0] * h);
            return true;
        case VA_FOURCC_ARGB:
            s.planes = 1;
            // Four bytes a pixel make this the largest layout: at 16384x16384 it takes 65536 *
            // 16384 = 2^30 bytes, which still fits the 32-bit arithmetic.
            s.pitches[0] = align64(4 * w);
            s.pixels.resize(s.pitches[0] * h);
            return true;
        default:
            return false;
    }
}

}  // namespace

}  // namespace standin::va

using standin::va::Buffer;
using standin::va::Display;
using standin::va::on_display;
using standin::va::Surface;

VAStatus vaCreateSurfaces(VADisplay dpy, unsigned int format, unsigned int width, unsigned int height,
                          VASurfaceID* surfaces, unsigned int num_surfaces, VASurfaceAttrib* attrib_list,
                          unsigned int num_attribs) {
    return on_display("vaCreateSurfaces", dpy, [&](Display& d) -> VAStatus {
        // The render target format must be 4:2:0 even when an attribute then picks a YUY2 or ARGB
        // layout.
        if (format != VA_RT_FORMAT_YUV420)
            return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
        if (!surfaces || num_surfaces == 0 || width == 0 || height == 0)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        // This limit must come before the casts to 16 bits and the size products in lay_out, which
        // rely on it.
        if (width > standin::va::max_side || height > standin::va::max_side)
            return VA_STATUS_ERROR_RESOLUTION_NOT_SUPPORTED;
        Surface s;
        s.fourcc = standin::va::pixel_format(attrib_list, num_attribs);
        s.width = static_cast<uint16_t>(width);
        s.height = static_cast<uint16_t>(height);
        if (!standin::va::lay_out(s))
            return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
        // The layout is worked out once and copied for each ID, so every surface has pixels of its
        // own. All the checks lie before this loop: a refused call writes no ID and uses none up.
        for (unsigned i = 0; i < num_surfaces; ++i) {
            surfaces[i] = d.next_id++;
            d.surfaces.emplace(surfaces[i], s);
        }
        return VA_STATUS_SUCCESS;
    });
}

VAStatus vaDestroySurfaces(VADisplay dpy, VASurfaceID* surfaces, int num_surfaces) {
    return on_display("vaDestroySurfaces", dpy, [&](Display& d) -> VAStatus {
        if (!surfaces || num_surfaces < 0)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        // All IDs are checked before the first is erased, so one unknown ID leaves every surface
        // in place. An ID listed twice passes the check, and its second erase finds nothing.
        for (int i = 0; i < num_surfaces; ++i)
            if (!d.surfaces.count(surfaces[i]))
                return VA_STATUS_ERROR_INVALID_SURFACE;
        for (int i = 0; i < num_surfaces; ++i)
            d.surfaces.erase(surfaces[i]);
        return VA_STATUS_SUCCESS;
    });
}

// Pixels are written when the call that writes them returns.
VAStatus vaSyncSurface(VADisplay dpy, VASurfaceID render_target) {
    return on_display("vaSyncSurface", dpy, [&](Display& d) -> VAStatus {
        return d.surfaces.count(render_target) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_SURFACE;
    });
}

// The image shares the surface's pixels: what is written through it is the surface's.
VAStatus vaDeriveImage(VADisplay dpy, VASurfaceID surface, VAImage* image) {
    return on_display("vaDeriveImage", dpy, [&](Display& d) -> VAStatus {
        auto it = d.surfaces.find(surface);
        if (it == d.surfaces.end())
            return VA_STATUS_ERROR_INVALID_SURFACE;
        if (!image)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        Surface const& s = it->second;
        Buffer b;
        b.type = VAImageBufferType;
        // The buffer records the surface's ID and holds no pixels; vaMapBuffer looks the surface
        // up at each call. If the surface has been destroyed by then, mapping reports an invalid
        // surface.
        b.surface = surface;
        VAImage made{};
        // The image and its buffer take separate IDs from the counter that also numbers surfaces
        // and plain buffers.
        made.image_id = d.next_id++;
        made.buf = d.next_id++;
        made.format.fourcc = s.fourcc;
        made.format.byte_order = VA_LSB_FIRST;
        made.width = s.width;
        made.height = s.height;
        made.data_size = static_cast<uint32_t>(s.pixels.size());
        made.num_planes = s.planes;
        // The sizes come from the VAImage arrays, so the surface's arrays must have the same
        // element type and at least as many entries.
        std::memcpy(made.pitches, s.pitches, sizeof made.pitches);
        std::memcpy(made.offsets, s.offsets, sizeof made.offsets);
        d.buffers.emplace(made.buf, std::move(b));
        d.images.emplace(made.image_id, made);
        *image = made;
        return VA_STATUS_SUCCESS;
    });
}

VAStatus vaDestroyImage(VADisplay dpy, VAImageID image) {
    return on_display("vaDestroyImage", dpy, [&](Display& d) -> VAStatus {
        auto it = d.images.find(image);
        if (it == d.images.end())
            return VA_STATUS_ERROR_INVALID_IMAGE;
        // The buffer goes first because its ID is read through the iterator, which erasing the
        // image invalidates. The surface and its pixels stay.
        d.buffers.erase(it->second.buf);
        d.images.erase(it);
        return VA_STATUS_SUCCESS;
    });
}

VAStatus vaCreateBuffer(VADisplay dpy, VAContextID, VABufferType type, unsigned int size, unsigned int num_elements,
                        void* data, VABufferID* buf_id) {
    return on_display("vaCreateBuffer", dpy, [&](Display& d) -> VAStatus {
        if (!buf_id || size == 0 || num_elements == 0)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        // Widened before multiplying: 65536 * 65536 would wrap to 0 in 32 bits and slip under the
        // limit below. Exactly 1 GiB is still accepted.
        uint64_t const total = uint64_t{size} * num_elements;
        if (total > (uint64_t{1} << 30))
            return VA_STATUS_ERROR_ALLOCATION_FAILED;
        Buffer b;
        b.type = type;
        // Without initial data the buffer reads as zeros.
        b.bytes.assign(total, 0);
        if (data)
            std::memcpy(b.bytes.data(), data, total);
        *buf_id = d.next_id++;
        auto& made = d.buffers.emplace(*buf_id, std::move(b)).first->second;
        // Set on the stored element, after the move into the map, so that the segment points at
        // the bytes that stay. Every buffer type gets it, though only coded buffers are mapped
        // through it.
        made.segment.buf = made.bytes.data();
        return VA_STATUS_SUCCESS;
    });
}

VAStatus vaDestroyBuffer(VADisplay dpy, VABufferID buffer_id) {
    return on_display("vaDestroyBuffer", dpy, [&](Display& d) -> VAStatus {
        // The erase count tells an unknown ID, so destroying the same buffer twice reports an
        // error the second time.
        return d.buffers.erase(buffer_id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
    });
}

// A coded buffer maps as one segment over its bytes, an image buffer as its surface's
// pixels, any other buffer as its bytes.
VAStatus vaMapBuffer(VADisplay dpy, VABufferID buf_id, void** pbuf) {
    return on_display("vaMapBuffer", dpy, [&](Display& d) -> VAStatus {
        auto it = d.buffers.find(buf_id);
        if (it == d.buffers.end())
            return VA_STATUS_ERROR_INVALID_BUFFER;
        if (!pbuf)
            return VA_STATUS_ERROR_INVALID_PARAMETER;
        Buffer& b = it->second;
        // Callers get pointers into the display's own storage, not copies, so a mapping is of no
        // use once its buffer, or for an image its surface, is destroyed.
        if (b.type == VAEncCodedBufferType) {
            *pbuf = &b.segment;
        } else if (b.type == VAImageBufferType) {
            auto s = d.surfaces.find(b.surface);
            if (s == d.surfaces.end())
                return VA_STATUS_ERROR_INVALID_SURFACE;
            *pbuf = s->second.pixels.data();
        } else {
            *pbuf = b.bytes.data();
        }
        return VA_STATUS_SUCCESS;
    });
}

VAStatus vaUnmapBuffer(VADisplay dpy, VABufferID buf_id) {
    return on_display("vaUnmapBuffer", dpy, [&](Display& d) -> VAStatus {
        // Nothing needs writing back, since the mapped pointer was the storage itself. Mappings
        // are not counted, so only the ID is checked.
        return d.buffers.count(buf_id) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
    });
}
