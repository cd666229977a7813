// The Media SDK stand-in's video processor.
#pragma once

// The stand-in's video processor: scales and crops NV12 surfaces with swscale.

#include <mfxvideo.h>

#include "surfaces.hpp"

namespace standin::mfx {

class Vpp {
public:
    // What Init would refuse in the parameters.
    static mfxStatus check(mfxVideoParam const& par);
    // The input request first, then the output request.
    static mfxStatus query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest request[2]);
    static bool video_memory(mfxVideoParam const& par) {
        return par.IOPattern & (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    }

    Vpp(_mfxSession& session, mfxVideoParam const& par);
    ~Vpp();
    Vpp(Vpp const&) = delete;
    Vpp& operator=(Vpp const&) = delete;

    // The scaler is made with the first picture's geometry.
    mfxStatus open() { return MFX_ERR_NONE; }
    mfxStatus run(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp);
    mfxVideoParam const& params() const { return _par; }

private:
    _mfxSession& _session;
    mfxVideoParam _par;
    Converter _converter;
};

}  // namespace standin::mfx
