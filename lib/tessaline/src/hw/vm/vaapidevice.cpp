// The VA display of a DRM device node, opened whole or not at all, and its native handle.
#include "tessaline/hw/vaapidevice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <va/va_drm.h>

#include "tessaline/hw/vaapiallocator.hpp"

namespace {

std::atomic<char const*> g_drm_device{"/dev/dri/card0"};

}  // namespace

char const* drm_device_path() {
    return g_drm_device.load();
}

void set_drm_device_path(char const* path) {
    g_drm_device.store(path);
}

DRMLibVA::DRMLibVA(char const* device) {
    m_fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (m_fd < 0)
        throw std::bad_alloc();
    m_va_dpy = vaGetDisplayDRM(m_fd);
    int major = 0;
    int minor = 0;
    if (!m_va_dpy || va_to_mfx_status(vaInitialize(m_va_dpy, &major, &minor)) != MFX_ERR_NONE) {
        if (m_va_dpy)
            vaTerminate(m_va_dpy);
        ::close(m_fd);
        throw std::bad_alloc();
    }
}

// The display goes before the descriptor it was made on.
DRMLibVA::~DRMLibVA() {
    if (m_va_dpy)
        vaTerminate(m_va_dpy);
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<CVAAPIHWDevice> CreateVAAPIDevice() {
    return std::make_unique<CVAAPIDeviceDRM>();
}

std::unique_ptr<CHWDevice> CreateVAAPIDevice1() {
    return std::make_unique<CVAAPIDeviceDRM1>();
}

std::unique_ptr<CLibVA> CreateLibVA() {
    return std::make_unique<DRMLibVA>();
}
