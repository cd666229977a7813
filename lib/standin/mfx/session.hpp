// The Media SDK stand-in's session and the checks every session entry point makes.
#pragma once

// A Media SDK stand-in session: its implementation and version, the handles and frame
// allocator the application gave it, and its decoder, encoder and video processor.

#include <map>
#include <memory>
#include <string_view>

#include <mfxvideo.h>

#include "standin/control.hpp"

namespace standin::mfx {
class Decoder;
class Encoder;
class Vpp;
}  // namespace standin::mfx

struct _mfxSession {
    _mfxSession(mfxIMPL i, mfxVersion v);
    ~_mfxSession();

    mfxIMPL impl;
    mfxVersion version;
    mfxPriority priority = MFX_PRIORITY_NORMAL;
    std::map<mfxHandleType, mfxHDL> handles;
    // The application's allocator of video-memory frames; it stays the application's.
    mfxFrameAllocator* allocator = nullptr;
    std::unique_ptr<standin::mfx::Decoder> decoder;
    std::unique_ptr<standin::mfx::Encoder> encoder;
    std::unique_ptr<standin::mfx::Vpp> vpp;
};

namespace standin::mfx {

// True for a session that MFXInit made and MFXClose has not ended.
bool is_open(mfxSession s);

// Runs body on the session after the entry's fault and the session's check: an unknown
// session is MFX_ERR_INVALID_HANDLE.
template <class Body>
mfxStatus in_session(std::string_view entry, mfxSession s, Body&& body) {
    if (auto status = standin::fault(entry))
        return static_cast<mfxStatus>(*status);
    if (!is_open(s))
        return MFX_ERR_INVALID_HANDLE;
    return body(*s);
}

// Copies parameters into the application's record, which keeps its own extension buffers.
void assign_params(mfxVideoParam& to, mfxVideoParam const& from);

// Whether a component may start on the session: a hardware session needs the VA display
// it works on, and video memory needs the application's frame allocator.
mfxStatus check_device(_mfxSession const& s, bool video_memory);

}  // namespace standin::mfx
