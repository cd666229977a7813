// Pending operations of every session, keyed by their sync points.
#include "operations.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Started work is kept in one process-wide map guarded by a mutex, and the key is the address of
// the heap node that holds the operation. submit adds a node; synchronize or cancel_all takes it
// out under the lock, so an operation gets its complete or its cancel, not both. The callbacks run
// after the lock is released, so they can call back into these functions without deadlock.
struct _mfxSyncPoint {
    void const* owner;
    standin::mfx::Operation op;
};

namespace standin::mfx {

namespace {

struct Pending {
    std::mutex mx;
    std::map<mfxSyncPoint, std::unique_ptr<_mfxSyncPoint>> ops;
};

Pending& pending() {
    static Pending p;
    return p;
}

}  // namespace

mfxSyncPoint submit(void const* owner, Operation op) {
    auto sp = std::make_unique<_mfxSyncPoint>(_mfxSyncPoint{owner, std::move(op)});
    mfxSyncPoint const key = sp.get();
    Pending& p = pending();
    std::lock_guard lock(p.mx);
    p.ops.emplace(key, std::move(sp));
    return key;
}

mfxStatus synchronize(mfxSyncPoint syncp) {
    if (!syncp)
        return MFX_ERR_NULL_PTR;
    std::unique_ptr<_mfxSyncPoint> taken;
    {
        Pending& p = pending();
        std::lock_guard lock(p.mx);
        // Taking the node out before running it means that a second wait on the same point, even
        // from another thread, gets MFX_ERR_INVALID_HANDLE.
        auto node = p.ops.extract(syncp);
        if (node.empty())
            return MFX_ERR_INVALID_HANDLE;
        taken = std::move(node.mapped());
    }
    return taken->op.complete ? taken->op.complete() : MFX_ERR_NONE;
}

void cancel_all(void const* owner) {
    std::vector<std::unique_ptr<_mfxSyncPoint>> taken;
    {
        Pending& p = pending();
        std::lock_guard lock(p.mx);
        for (auto it = p.ops.begin(); it != p.ops.end();) {
            if (it->second->owner == owner) {
                taken.push_back(std::move(it->second));
                it = p.ops.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto const& sp : taken)
        if (sp->op.cancel)
            sp->op.cancel();
}

}  // namespace standin::mfx
