// Media SDK stand-in: entry points that the SDK's class wrappers reach but that nothing
// here uses. They answer MFX_ERR_UNSUPPORTED, unless a fault says otherwise.
#include <string_view>

#include <mfxvideo.h>

#include "standin/control.hpp"

namespace {

// Each entry point passes its own name to this helper, which returns the status that a fault sets
// for the name, or MFX_ERR_UNSUPPORTED. Arguments are ignored, so a null or closed session gets
// the same answer as an open one instead of MFX_ERR_INVALID_HANDLE. The name is what selects the
// fault, so it has to match the function that passes it.
mfxStatus unsupported(std::string_view entry) {
    return static_cast<mfxStatus>(standin::fault(entry).value_or(MFX_ERR_UNSUPPORTED));
}

}  // namespace

mfxStatus MFXJoinSession(mfxSession, mfxSession) {
    return unsupported("MFXJoinSession");
}

mfxStatus MFXDisjoinSession(mfxSession) {
    return unsupported("MFXDisjoinSession");
}

// The output pointer is not written, so the caller's variable keeps its old value.
mfxStatus MFXCloneSession(mfxSession, mfxSession*) {
    return unsupported("MFXCloneSession");
}

mfxStatus MFXDoWork(mfxSession) {
    return unsupported("MFXDoWork");
}

mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) {
    return unsupported("MFXVideoCORE_SetBufferAllocator");
}

mfxStatus MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) {
    return unsupported("MFXVideoCORE_QueryPlatform");
}

// Nothing is changed in the session: an encoder that is running keeps its parameters.
mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) {
    return unsupported("MFXVideoENCODE_Reset");
}

mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession, mfxEncodeStat*) {
    return unsupported("MFXVideoENCODE_GetEncodeStat");
}

mfxStatus MFXVideoDECODE_Reset(mfxSession, mfxVideoParam*) {
    return unsupported("MFXVideoDECODE_Reset");
}

mfxStatus MFXVideoDECODE_GetDecodeStat(mfxSession, mfxDecodeStat*) {
    return unsupported("MFXVideoDECODE_GetDecodeStat");
}

mfxStatus MFXVideoDECODE_GetPayload(mfxSession, mfxU64*, mfxPayload*) {
    return unsupported("MFXVideoDECODE_GetPayload");
}

mfxStatus MFXVideoDECODE_SetSkipMode(mfxSession, mfxSkipMode) {
    return unsupported("MFXVideoDECODE_SetSkipMode");
}

mfxStatus MFXVideoVPP_Reset(mfxSession, mfxVideoParam*) {
    return unsupported("MFXVideoVPP_Reset");
}

mfxStatus MFXVideoVPP_GetVPPStat(mfxSession, mfxVPPStat*) {
    return unsupported("MFXVideoVPP_GetVPPStat");
}

// No surface is locked and no sync point is made, so there is nothing to wait for after this call.
mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession, mfxFrameSurface1*, mfxFrameSurface1*, mfxFrameSurface1**,
                                         mfxSyncPoint*) {
    return unsupported("MFXVideoVPP_RunFrameVPPAsyncEx");
}
