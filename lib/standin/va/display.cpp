// VA-API stand-in: displays on a DRM descriptor, their initialisation and termination.
#include "display.hpp"

#include <fcntl.h>

#include <memory>

#include <va/va_drm.h>

namespace standin::va {

namespace {

// Live displays are kept in one registry keyed by their own address, so a handle is checked by
// lookup without being dereferenced. vaGetDisplayDRM adds a display, vaInitialize opens it to
// on_display, and vaTerminate erases it. The registry's mutex guards the map, and each display's
// own mutex guards its contents. find drops the registry lock before it returns, so a display must
// not be terminated while another call uses it.
struct Registry {
    std::mutex mx;
    std::map<Display const*, std::unique_ptr<Display>> displays;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Display* find(VADisplay dpy) {
    Registry& r = registry();
    std::lock_guard lock(r.mx);
    auto it = r.displays.find(static_cast<Display const*>(dpy));
    return it == r.displays.end() ? nullptr : it->second.get();
}

}  // namespace standin::va

using standin::va::Display;

// Any open descriptor stands for the device.
VADisplay vaGetDisplayDRM(int fd) {
    // F_GETFD only probes whether the descriptor is open. The function has no status to return, so
    // any fault becomes a null display.
    if (standin::fault("vaGetDisplayDRM") || fd < 0 || ::fcntl(fd, F_GETFD) == -1)
        return nullptr;
    auto& r = standin::va::registry();
    auto d = std::make_unique<Display>(fd);
    Display* raw = d.get();
    std::lock_guard lock(r.mx);
    r.displays.emplace(raw, std::move(d));
    return raw;
}

int vaDisplayIsValid(VADisplay dpy) {
    return standin::va::find(dpy) != nullptr;
}

VAStatus vaInitialize(VADisplay dpy, int* major_version, int* minor_version) {
    if (auto status = standin::fault("vaInitialize"))
        return static_cast<VAStatus>(*status);
    Display* d = standin::va::find(dpy);
    if (!d)
        return VA_STATUS_ERROR_INVALID_DISPLAY;
    if (!major_version || !minor_version)
        return VA_STATUS_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(d->mx);
    d->initialized = true;
    *major_version = VA_MAJOR_VERSION;
    *minor_version = VA_MINOR_VERSION;
    return VA_STATUS_SUCCESS;
}

// Ends the display with every object made on it; the descriptor stays its owner's.
VAStatus vaTerminate(VADisplay dpy) {
    if (auto status = standin::fault("vaTerminate"))
        return static_cast<VAStatus>(*status);
    auto& r = standin::va::registry();
    std::lock_guard lock(r.mx);
    return r.displays.erase(static_cast<Display const*>(dpy)) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_DISPLAY;
}
