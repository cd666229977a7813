// Media SDK stand-in: video processing. A picture is scaled from the input surface's crop
// into the output surface's crop in the call that submits it; both surfaces stay locked
// until its sync point is synchronised. The enhancement filters are not there, and the
// buffers that switch them off are accepted.
#include "vpp.hpp"

#include <algorithm>

#include "components.hpp"
#include "operations.hpp"

namespace standin::mfx {

namespace {

// The session's Vpp converts pictures at once and leaves only the release of the surfaces for
// later. run hands its operation to submit with the Vpp as owner; synchronize then unlocks the
// surfaces, or the destructor does so through cancel_all. The exported functions at the end reach
// the object through Component or in_session.
constexpr int max_vpp_side = 8192;

// The crop may touch the edge but not pass it: in a width of 1920, CropX 100 with CropW 1820 fits
// and CropX 101 does not. Zero sizes are refused.
bool valid_side(mfxFrameInfo const& fi) {
    return fi.FourCC == MFX_FOURCC_NV12 && fi.Width > 0 && fi.Height > 0 && fi.Width <= max_vpp_side &&
           fi.Height <= max_vpp_side && fi.CropX + crop_width(fi) <= fi.Width &&
           fi.CropY + crop_height(fi) <= fi.Height;
}

mfxU16 memory_type(bool system) {
    return system ? MFX_MEMTYPE_SYSTEM_MEMORY : MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
}

}  // namespace

mfxStatus Vpp::check(mfxVideoParam const& par) {
    mfxU16 const in = par.IOPattern & (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY);
    mfxU16 const out = par.IOPattern & (MFX_IOPATTERN_OUT_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    // Each direction needs exactly one memory kind, since two bits together equal neither
    // constant. The last comparison refuses patterns with any other bit set.
    bool const io_ok = (in == MFX_IOPATTERN_IN_SYSTEM_MEMORY || in == MFX_IOPATTERN_IN_VIDEO_MEMORY) &&
                       (out == MFX_IOPATTERN_OUT_SYSTEM_MEMORY || out == MFX_IOPATTERN_OUT_VIDEO_MEMORY) &&
                       (in | out) == par.IOPattern;
    return io_ok && valid_side(par.vpp.In) && valid_side(par.vpp.Out) ? MFX_ERR_NONE : MFX_ERR_INVALID_VIDEO_PARAM;
}

mfxStatus Vpp::query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest request[2]) {
    if (mfxStatus s = check(par); s != MFX_ERR_NONE)
        return s;
    // Each run that is not yet synchronised holds one input and one output surface, so the depth
    // is the count for both requests. Depth 0 gives 1, depth 4 gives 4.
    auto const count = static_cast<mfxU16>(std::max<int>(par.AsyncDepth, 1));
    request[0] = {};
    request[0].Info = par.vpp.In;
    request[0].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPIN |
                      memory_type(par.IOPattern & MFX_IOPATTERN_IN_SYSTEM_MEMORY);
    request[0].NumFrameMin = request[0].NumFrameSuggested = count;
    request[1] = {};
    request[1].Info = par.vpp.Out;
    request[1].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPOUT |
                      memory_type(par.IOPattern & MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    request[1].NumFrameMin = request[1].NumFrameSuggested = count;
    return MFX_ERR_NONE;
}

Vpp::Vpp(_mfxSession& session, mfxVideoParam const& par) : _session(session), _par(par) {
    // The copied pointer refers to the application's buffers, which may be gone after Init, so the
    // stored parameters keep none.
    _par.ExtParam = nullptr;
    _par.NumExtParam = 0;
}

Vpp::~Vpp() {
    // Unlocks the surfaces of runs that were never synchronised; otherwise their lock counts would
    // stay raised.
    cancel_all(this);
}

mfxStatus Vpp::run(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp) {
    // No picture is buffered between calls, so a null input, the request to drain, has nothing to
    // give. This comes before the other pointer checks.
    if (!in)
        return MFX_ERR_MORE_DATA;
    if (!out || !syncp)
        return MFX_ERR_NULL_PTR;
    // Converting before locking means that a failure returns with no count to undo.
    if (mfxStatus s = _converter.between(*in, *out, _session.allocator); s != MFX_ERR_NONE)
        return s;
    out->Data.TimeStamp = in->Data.TimeStamp;
    out->Data.FrameOrder = in->Data.FrameOrder;
    lock(*in);
    lock(*out);
    // Holds the surface pointers by value, so both surfaces must stay alive until the sync or the
    // close. It serves as complete and as cancel, and as only one of them runs, each count drops
    // once.
    auto const release = [in, out] {
        unlock(*in);
        unlock(*out);
    };
    *syncp = submit(this, {[release] {
                               release();
                               return MFX_ERR_NONE;
                           },
                           release});
    return MFX_ERR_NONE;
}

}  // namespace standin::mfx

using standin::mfx::Vpp;
using Processing = standin::mfx::Component<Vpp, &_mfxSession::vpp>;

mfxStatus MFXVideoVPP_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    return Processing::query("MFXVideoVPP_Query", session, in, out);
}

mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest request[2]) {
    // Goes through in_session because the application asks for surface counts before a Vpp exists.
    return standin::mfx::in_session("MFXVideoVPP_QueryIOSurf", session, [&](_mfxSession&) {
        return par && request ? Vpp::query_io_surf(*par, request) : MFX_ERR_NULL_PTR;
    });
}

mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par) {
    return Processing::init("MFXVideoVPP_Init", session, par);
}

mfxStatus MFXVideoVPP_Close(mfxSession session) {
    return Processing::close("MFXVideoVPP_Close", session);
}

mfxStatus MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    return Processing::use("MFXVideoVPP_GetVideoParam", session, [&](Vpp& v) {
        if (!par)
            return MFX_ERR_NULL_PTR;
        standin::mfx::assign_params(*par, v.params());
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                       mfxExtVppAuxData*, mfxSyncPoint* syncp) {
    // The auxiliary data argument is ignored.
    return Processing::use("MFXVideoVPP_RunFrameVPPAsync", session, [&](Vpp& v) { return v.run(in, out, syncp); });
}
