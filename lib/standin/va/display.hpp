// The VA-API stand-in's displays and the surfaces, buffers and images they own.
#pragma once

// The VA-API stand-in's objects: a display for every vaGetDisplayDRM, owning the
// surfaces, buffers and images made on it. Surface pixels live in process memory.

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <va/va.h>

#include "standin/control.hpp"

namespace standin::va {

struct Surface {
    uint32_t fourcc = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t planes = 0;
    uint32_t pitches[3] = {};
    uint32_t offsets[3] = {};
    std::vector<uint8_t> pixels;
};

struct Buffer {
    VABufferType type = VABufferTypeMax;
    std::vector<uint8_t> bytes;
    // A coded buffer is mapped as this segment over its bytes.
    VACodedBufferSegment segment{};
    // An image buffer maps the pixels of the surface it was derived from.
    VASurfaceID surface = VA_INVALID_ID;
};

struct Display {
    explicit Display(int descriptor) : fd(descriptor) {}

    int fd;
    bool initialized = false;
    std::mutex mx;
    std::map<VASurfaceID, Surface> surfaces;
    std::map<VABufferID, Buffer> buffers;
    std::map<VAImageID, VAImage> images;
    uint32_t next_id = 1;
};

// The display a handle names, or null for a handle that names none.
Display* find(VADisplay dpy);

// Runs body on the display under its lock, after the entry's fault and the display's
// checks: an unknown or uninitialised display is VA_STATUS_ERROR_INVALID_DISPLAY.
template <class Body>
VAStatus on_display(std::string_view entry, VADisplay dpy, Body&& body) {
    if (auto status = standin::fault(entry))
        return static_cast<VAStatus>(*status);
    Display* d = find(dpy);
    if (!d || !d->initialized)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    std::lock_guard lock(d->mx);
    return body(*d);
}

}  // namespace standin::va
