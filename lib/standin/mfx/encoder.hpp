// The Media SDK stand-in's H.264 encoder.
#pragma once

// The stand-in's H.264 encoder: NV12 surfaces encoded by libx264 through FFmpeg.

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "ffmpegptr.hpp"
#include "surfaces.hpp"

namespace standin::mfx {

class Encoder {
public:
    // What Init would refuse in the parameters.
    static mfxStatus check(mfxVideoParam const& par);
    static mfxStatus query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest& request);
    static bool video_memory(mfxVideoParam const& par) { return par.IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY; }

    Encoder(_mfxSession& session, mfxVideoParam const& par);
    ~Encoder();
    Encoder(Encoder const&) = delete;
    Encoder& operator=(Encoder const&) = delete;

    // Opens libx264; a status other than MFX_ERR_NONE leaves the encoder unusable.
    mfxStatus open();
    mfxStatus encode(mfxEncodeCtrl const* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs, mfxSyncPoint* syncp);
    // The parameters in force, and the parameter sets into an SPS/PPS buffer if asked.
    mfxStatus get_video_param(mfxVideoParam& par) const;

private:
    // A picture the encoder holds: its surface stays locked until its frame is coded.
    struct Held {
        mfxU64 timestamp;
        mfxFrameSurface1* surface;
    };
    struct Coded {
        std::vector<uint8_t> bytes;
        mfxU64 timestamp;
        mfxI64 decode_timestamp;
        mfxU16 frame_type;
    };

    mfxStatus submit(mfxEncodeCtrl const* ctrl, mfxFrameSurface1& surface);
    void collect();
    mfxI64 decode_timestamp(int64_t index);
    // The output room the encoder asks for, in kilobytes.
    uint64_t buffer_kb() const;
    void release_held();

    _mfxSession& _session;
    mfxVideoParam _par;
    CodecContextPtr _ctx;
    // Pictures are numbered for libx264; the numbers lead back to their surfaces and times.
    int64_t _next_index = 0;
    std::map<int64_t, Held> _held;
    std::map<int64_t, mfxU64> _timestamps;
    std::deque<Coded> _coded;
    bool _drained = false;
};

}  // namespace standin::mfx
