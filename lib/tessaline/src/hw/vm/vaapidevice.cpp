#include "tessaline/hw/vaapidevice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <va/va_drm.h>

#include "tessaline/hw/vaapiallocator.hpp"

namespace {

std::atomic<char const*> g_drm_device{"/dev/dri/card0"};

mfxStatus display_handle(CLibVA const& display, mfxHandleType type, mfxHDL* pHdl) {
    if (type != MFX_HANDLE_VA_DISPLAY || !pHdl)
        return MFX_ERR_UNSUPPORTED;
    *pHdl = display.GetVADisplay();
    return MFX_ERR_NONE;
}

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

mfxStatus CVAAPIDeviceDRM::Init(bool) {
    return MFX_ERR_NONE;
}

mfxStatus CVAAPIDeviceDRM::Init(mfxHDL, mfxU16, mfxU32) {
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus CVAAPIDeviceDRM::Reset() {
    return MFX_ERR_NONE;
}

mfxStatus CVAAPIDeviceDRM::GetHandle(mfxHandleType type, mfxHDL* pHdl) {
    return display_handle(m_DRMLibVA, type, pHdl);
}

mfxStatus CVAAPIDeviceDRM::SetHandle(mfxHandleType, mfxHDL) {
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus CVAAPIDeviceDRM::RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) {
    return MFX_ERR_NONE;
}

void CVAAPIDeviceDRM::Close() {}

mfxStatus CVAAPIDeviceDRM1::Init(mfxHDL, mfxU16, mfxU32) {
    return MFX_ERR_NONE;
}

mfxStatus CVAAPIDeviceDRM1::Reset() {
    return MFX_ERR_NONE;
}

mfxStatus CVAAPIDeviceDRM1::GetHandle(mfxHandleType type, mfxHDL* pHdl) {
    return display_handle(m_DRMLibVA, type, pHdl);
}

mfxStatus CVAAPIDeviceDRM1::SetHandle(mfxHandleType, mfxHDL) {
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus CVAAPIDeviceDRM1::RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) {
    return MFX_ERR_NONE;
}

void CVAAPIDeviceDRM1::Close() {}

std::unique_ptr<CVAAPIHWDevice> CreateVAAPIDevice() {
    return std::make_unique<CVAAPIDeviceDRM>();
}

std::unique_ptr<CHWDevice> CreateVAAPIDevice1() {
    return std::make_unique<CVAAPIDeviceDRM1>();
}

std::unique_ptr<CLibVA> CreateLibVA() {
    return std::make_unique<DRMLibVA>();
}
