// The Media SDK stand-in's video decoder.
#pragma once

// The stand-in's video decoder: H.264 and MPEG-2 through FFmpeg, into NV12 surfaces.

#include <deque>

#include <mfxvideo.h>

#include "ffmpegptr.hpp"
#include "surfaces.hpp"

namespace standin::mfx {

class Decoder {
public:
    // Reads the stream header at the bitstream's data without consuming it, skipping
    // what comes before it; MFX_ERR_MORE_DATA until a whole header is there.
    static mfxStatus header(mfxBitstream& bs, mfxVideoParam& par);
    // What Init would refuse in the parameters.
    static mfxStatus check(mfxVideoParam const& par);
    static mfxStatus query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest& request);
    static bool video_memory(mfxVideoParam const& par) { return par.IOPattern == MFX_IOPATTERN_OUT_VIDEO_MEMORY; }

    Decoder(_mfxSession& session, mfxVideoParam const& par);
    ~Decoder();
    Decoder(Decoder const&) = delete;
    Decoder& operator=(Decoder const&) = delete;

    // Opens FFmpeg's decoder; a status other than MFX_ERR_NONE leaves the decoder unusable.
    mfxStatus open();
    mfxStatus decode(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out, mfxSyncPoint* syncp);
    mfxVideoParam const& params() const { return _par; }

private:
    mfxStatus read_pictures(mfxBitstream* bs);
    void send(uint8_t const* data, int size, int64_t pts);
    mfxStatus hand_out(mfxFrameSurface1& work, mfxFrameSurface1** out, mfxSyncPoint* syncp);

    _mfxSession& _session;
    mfxVideoParam _par;
    CodecContextPtr _ctx;
    ParserPtr _parser;
    PacketPtr _packet;
    std::deque<FramePtr> _pictures;
    Converter _converter;
    bool _drained = false;
    uint64_t _pictures_out = 0;
};

}  // namespace standin::mfx
