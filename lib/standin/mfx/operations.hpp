// The Media SDK stand-in's sync points and the pending work behind them.
#pragma once

// Work that a component has started and whose result the application collects with
// MFXVideoCORE_SyncOperation. The work itself runs in the call that submits it; the sync
// point hands over what the application reads afterwards (a bitstream, released surface
// locks). Sync points are process-wide, so a session may wait on another's.

#include <functional>

#include <mfxvideo.h>

namespace standin::mfx {

struct Operation {
    // Runs once, at the sync.
    std::function<mfxStatus()> complete;
    // Runs instead when the component closes before the sync.
    std::function<void()> cancel;
};

mfxSyncPoint submit(void const* owner, Operation op);

// MFX_ERR_NULL_PTR for a null sync point, MFX_ERR_INVALID_HANDLE for one that is not
// pending (never made, or already synchronised).
mfxStatus synchronize(mfxSyncPoint syncp);

// Cancels every pending operation of the owner.
void cancel_all(void const* owner);

}  // namespace standin::mfx
