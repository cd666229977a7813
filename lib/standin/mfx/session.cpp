// Media SDK stand-in: sessions, the core functions and plug-in loading.
#include "session.hpp"

#include <mutex>
#include <set>

#include <mfxplugin.h>
#include <va/va.h>

#include "decoder.hpp"
#include "encoder.hpp"
#include "operations.hpp"
#include "vpp.hpp"

namespace standin::mfx {

namespace {

// The API version the stand-in implements: that of the headers it is built with.
constexpr mfxVersion implemented{{MFX_VERSION_MINOR, MFX_VERSION_MAJOR}};

// The handles of open sessions. Membership here is what makes a handle valid, so MFXInitEx and
// MFXClose change the set under mx.
struct Sessions {
    std::mutex mx;
    std::set<mfxSession> open;
};

Sessions& sessions() {
    static Sessions s;
    return s;
}

// The implementation a session reports: any hardware request gets the one VA-API device.
mfxIMPL implementation(mfxIMPL asked) {
    // The mask drops the access flags, so only the base type decides. Automatic choices count as
    // hardware too, and the 0 for other types makes MFXInitEx answer MFX_ERR_UNSUPPORTED.
    switch (MFX_IMPL_BASETYPE(asked)) {
        case MFX_IMPL_SOFTWARE:
            return MFX_IMPL_SOFTWARE;
        case MFX_IMPL_AUTO:
        case MFX_IMPL_AUTO_ANY:
        case MFX_IMPL_HARDWARE:
        case MFX_IMPL_HARDWARE_ANY:
        case MFX_IMPL_HARDWARE2:
        case MFX_IMPL_HARDWARE3:
        case MFX_IMPL_HARDWARE4:
            return MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;
        default:
            return 0;
    }
}

bool supported(mfxVersion const* v) {
    return !v || v->Major < implemented.Major || (v->Major == implemented.Major && v->Minor <= implemented.Minor);
}

}  // namespace

// Compares the pointer without dereferencing it, so null and closed handles can be tested. The
// lock ends with the lookup and does not keep the session open for the caller.
bool is_open(mfxSession s) {
    Sessions& all = sessions();
    std::lock_guard lock(all.mx);
    return s && all.open.count(s);
}

void assign_params(mfxVideoParam& to, mfxVideoParam const& from) {
    // The whole-struct copy below would overwrite the application's buffer array and its count, so
    // both are set aside first and put back after it.
    mfxExtBuffer** const ext = to.ExtParam;
    mfxU16 const n = to.NumExtParam;
    to = from;
    to.ExtParam = ext;
    to.NumExtParam = n;
}

// The two conditions are independent: a software session needs no display, but still needs an
// allocator once video memory is involved.
mfxStatus check_device(_mfxSession const& s, bool video_memory) {
    if (MFX_IMPL_BASETYPE(s.impl) == MFX_IMPL_HARDWARE) {
        auto it = s.handles.find(MFX_HANDLE_VA_DISPLAY);
        if (it == s.handles.end())
            return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    if (video_memory && !s.allocator)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    return MFX_ERR_NONE;
}

}  // namespace standin::mfx

_mfxSession::_mfxSession(mfxIMPL i, mfxVersion v) : impl(i), version(v) {}

// Defined here, where the component headers are included, because the unique_ptr members can only
// delete complete types.
_mfxSession::~_mfxSession() = default;

using standin::mfx::in_session;

mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
    // A fault set for the entry comes before every argument check, so it is returned even for a
    // null session pointer.
    if (auto status = standin::fault("MFXInit"))
        return static_cast<mfxStatus>(*status);
    if (!session)
        return MFX_ERR_NULL_PTR;
    mfxIMPL const impl = standin::mfx::implementation(par.Implementation);
    if (impl == 0 || !standin::mfx::supported(&par.Version))
        return MFX_ERR_UNSUPPORTED;
    // The session records the implemented version, not the requested one, and MFXQueryVersion
    // reports that.
    auto made = std::make_unique<_mfxSession>(impl, standin::mfx::implemented);
    auto& all = standin::mfx::sessions();
    std::lock_guard lock(all.mx);
    *session = made.release();
    all.open.insert(*session);
    return MFX_ERR_NONE;
}

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    mfxInitParam par{};
    par.Implementation = impl;
    // Without a version the implemented one is requested, which always passes the version check.
    par.Version = ver ? *ver : standin::mfx::implemented;
    return MFXInitEx(par, session);
}

mfxStatus MFXClose(mfxSession session) {
    if (auto status = standin::fault("MFXClose"))
        return static_cast<mfxStatus>(*status);
    auto& all = standin::mfx::sessions();
    {
        std::lock_guard lock(all.mx);
        // Erasing under the lock lets only one of two competing closes go on to the delete; the
        // other gets MFX_ERR_INVALID_HANDLE.
        if (!session || !all.open.erase(session))
            return MFX_ERR_INVALID_HANDLE;
    }
    // Runs after the lock is released. Members go in reverse order, so the video processor,
    // encoder and decoder are destroyed while the handles and allocator pointer still exist.
    delete session;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
    return in_session("MFXQueryIMPL", session, [&](_mfxSession& s) {
        if (!impl)
            return MFX_ERR_NULL_PTR;
        *impl = s.impl;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
    return in_session("MFXQueryVersion", session, [&](_mfxSession& s) {
        if (!version)
            return MFX_ERR_NULL_PTR;
        *version = s.version;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXSetPriority(mfxSession session, mfxPriority priority) {
    return in_session("MFXSetPriority", session, [&](_mfxSession& s) {
        // Both bounds are allowed values; anything outside them leaves the old priority in place.
        if (priority < MFX_PRIORITY_LOW || priority > MFX_PRIORITY_HIGH)
            return MFX_ERR_INVALID_VIDEO_PARAM;
        s.priority = priority;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXGetPriority(mfxSession session, mfxPriority* priority) {
    return in_session("MFXGetPriority", session, [&](_mfxSession& s) {
        if (!priority)
            return MFX_ERR_NULL_PTR;
        *priority = s.priority;
        return MFX_ERR_NONE;
    });
}

// Only the VA display means something on this platform; it must be a live display.
mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    return in_session("MFXVideoCORE_SetHandle", session, [&](_mfxSession& s) {
        if (!hdl)
            return MFX_ERR_NULL_PTR;
        if (type != MFX_HANDLE_VA_DISPLAY)
            return MFX_ERR_INVALID_VIDEO_PARAM;
        if (!vaDisplayIsValid(hdl))
            return MFX_ERR_INVALID_HANDLE;
        // The display can be set once per session. A second call is refused even with the same
        // display, so a component never sees it change.
        if (s.handles.count(type))
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        s.handles[type] = hdl;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
    return in_session("MFXVideoCORE_GetHandle", session, [&](_mfxSession& s) {
        if (!hdl)
            return MFX_ERR_NULL_PTR;
        auto it = s.handles.find(type);
        // Also the answer for a VA display that has not been set yet.
        if (it == s.handles.end())
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        *hdl = it->second;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    return in_session("MFXVideoCORE_SetFrameAllocator", session, [&](_mfxSession& s) {
        // The allocator is fixed while a component exists, since the video processor reads it from
        // the session on each run. Before that it can be replaced, or cleared with null.
        if (s.decoder || s.encoder || s.vpp)
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        s.allocator = allocator;
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32) {
    // The session is only checked for being open and does not have to be the one that made the
    // sync point. The wait time is ignored, as the work was done at submission.
    return in_session("MFXVideoCORE_SyncOperation", session,
                      [&](_mfxSession&) { return standin::mfx::synchronize(syncp); });
}

// No plug-in is installed.
mfxStatus MFXVideoUSER_Load(mfxSession session, mfxPluginUID const* uid, mfxU32) {
    return in_session("MFXVideoUSER_Load", session,
                      [&](_mfxSession&) { return uid ? MFX_ERR_NOT_FOUND : MFX_ERR_NULL_PTR; });
}

mfxStatus MFXVideoUSER_UnLoad(mfxSession session, mfxPluginUID const* uid) {
    return in_session("MFXVideoUSER_UnLoad", session,
                      [&](_mfxSession&) { return uid ? MFX_ERR_NOT_FOUND : MFX_ERR_NULL_PTR; });
}
