// The VA display of a DRM device node, opened whole or not at all, and its native handle.
#pragma once

// The VA display on the Intel graphics device that every hardware pipeline hands to its
// Media SDK session, and the device objects that give it out.

#include <memory>

#include <va/va.h>

#include <mfxvideo.h>

// The DRM device node the display owners open: "/dev/dri/card0" unless a program chose
// another one before opening any (the text must stay valid for the process's life).
char const* drm_device_path();
void set_drm_device_path(char const* path);

// Owns one initialised VA display.
class CLibVA {
public:
    virtual ~CLibVA() = default;
    CLibVA(CLibVA const&) = delete;
    CLibVA& operator=(CLibVA const&) = delete;

    VADisplay GetVADisplay() const { return m_va_dpy; }

protected:
    CLibVA() = default;

    VADisplay m_va_dpy = nullptr;
};

// The display of a DRM device node. Either fully open or never made: every failure to
// open, get or initialise the display closes what was opened and throws std::bad_alloc.
class DRMLibVA : public CLibVA {
public:
    explicit DRMLibVA(char const* device = drm_device_path());
    ~DRMLibVA() override;

private:
    int m_fd = -1;
};

// What a pipeline needs of a graphics device: its native handle; nothing is rendered.
class CHWDevice {
public:
    virtual ~CHWDevice() = default;
    virtual mfxStatus Init(mfxHDL hWindow, mfxU16 nViews, mfxU32 nAdapterNum) = 0;
    virtual mfxStatus Reset() = 0;
    virtual mfxStatus GetHandle(mfxHandleType type, mfxHDL* pHdl) = 0;
    virtual mfxStatus SetHandle(mfxHandleType type, mfxHDL hdl) = 0;
    virtual mfxStatus RenderFrame(mfxFrameSurface1* pSurface, mfxFrameAllocator* pmfxAlloc) = 0;
    virtual void Close() = 0;
};

class CVAAPIHWDevice : public CHWDevice {
public:
    using CHWDevice::Init;
    // Made with the pipeline's rendering flag.
    virtual mfxStatus Init(bool rendering) = 0;
};

// A device that opens its own display, ready as soon as it exists, answers
// MFX_HANDLE_VA_DISPLAY with it and renders nothing.
template <class Interface>
class DRMDisplayDevice : public Interface {
public:
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* pHdl) override {
        if (type != MFX_HANDLE_VA_DISPLAY || !pHdl)
            return MFX_ERR_UNSUPPORTED;
        *pHdl = m_DRMLibVA.GetVADisplay();
        return MFX_ERR_NONE;
    }
    mfxStatus SetHandle(mfxHandleType, mfxHDL) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override { return MFX_ERR_NONE; }
    void Close() override {}

private:
    DRMLibVA m_DRMLibVA;
};

// The decoding pipeline's device: set up by its rendering flag, not by a window.
class CVAAPIDeviceDRM : public DRMDisplayDevice<CVAAPIHWDevice> {
public:
    mfxStatus Init(bool) override { return MFX_ERR_NONE; }
    mfxStatus Init(mfxHDL, mfxU16, mfxU32) override { return MFX_ERR_UNSUPPORTED; }
};

// The opaque filters' device.
class CVAAPIDeviceDRM1 : public DRMDisplayDevice<CHWDevice> {
public:
    mfxStatus Init(mfxHDL, mfxU16, mfxU32) override { return MFX_ERR_NONE; }
};

// Each opens the device anew; std::bad_alloc when the display cannot be had.
std::unique_ptr<CVAAPIHWDevice> CreateVAAPIDevice();
std::unique_ptr<CHWDevice> CreateVAAPIDevice1();
std::unique_ptr<CLibVA> CreateLibVA();
