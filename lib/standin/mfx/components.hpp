// The Query, Init, Close and use entry points shared by the stand-in's session components.
#pragma once

// The entry points that the decoder, encoder and video processor of a session have
// alike, over the session's slot that holds the component.

#include <memory>
#include <string_view>

#include "session.hpp"

namespace standin::mfx {

template <class C, std::unique_ptr<C> _mfxSession::*slot>
struct Component {
    static mfxStatus query(std::string_view entry, mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
        return in_session(entry, session, [&](_mfxSession&) {
            if (!in || !out)
                return MFX_ERR_NULL_PTR;
            if (C::check(*in) != MFX_ERR_NONE)
                return MFX_ERR_UNSUPPORTED;
            if (in != out)
                assign_params(*out, *in);
            return MFX_ERR_NONE;
        });
    }

    static mfxStatus init(std::string_view entry, mfxSession session, mfxVideoParam* par) {
        return in_session(entry, session, [&](_mfxSession& s) {
            if (!par)
                return MFX_ERR_NULL_PTR;
            if (s.*slot)
                return MFX_ERR_UNDEFINED_BEHAVIOR;
            if (mfxStatus st = C::check(*par); st != MFX_ERR_NONE)
                return st;
            if (mfxStatus st = check_device(s, C::video_memory(*par)); st != MFX_ERR_NONE)
                return st;
            auto made = std::make_unique<C>(s, *par);
            if (mfxStatus st = made->open(); st != MFX_ERR_NONE)
                return st;
            s.*slot = std::move(made);
            return MFX_ERR_NONE;
        });
    }

    static mfxStatus close(std::string_view entry, mfxSession session) {
        return in_session(entry, session, [&](_mfxSession& s) {
            if (!(s.*slot))
                return MFX_ERR_NOT_INITIALIZED;
            (s.*slot).reset();
            return MFX_ERR_NONE;
        });
    }

    // Runs call on the component, which Init must have made.
    template <class Call>
    static mfxStatus use(std::string_view entry, mfxSession session, Call&& call) {
        return in_session(entry, session,
                          [&](_mfxSession& s) { return s.*slot ? call(*(s.*slot)) : MFX_ERR_NOT_INITIALIZED; });
    }
};

}  // namespace standin::mfx
