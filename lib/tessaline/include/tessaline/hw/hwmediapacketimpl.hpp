// A packet that carries a locked decoded surface from the opaque decoder to the opaque encoder.
#pragma once

#include <cstdint>
#include <memory>

#include <mfxvideo.h>

#include "tessaline/command/mediapacket.hpp"

namespace TranscodingSample {

// A decoded surface and the sync point of the operation that fills it. pool keeps the
// surface records alive while anything still refers to one of them.
struct ExtendedSurface {
    mfxFrameSurface1* pSurface = nullptr;
    mfxSyncPoint Syncp = nullptr;
    std::shared_ptr<void const> pool;
};

// A media packet that carries a decoded surface instead of bytes, from the opaque decoder
// to the opaque encoder. It holds one lock on the surface (taken by the decoding step)
// and gives it back when its last holder lets it go, on whatever thread that is.
class HWMediaPacketImpl : public zq::korvalis::tessaline::command::MediaPacket {
public:
    using StreamPtr = boost::intrusive_ptr<zq::korvalis::tessaline::command::StreamInfo const>;

    HWMediaPacketImpl(StreamPtr stream, ExtendedSurface surface, uint64_t dts, bool kf, uint32_t pts_offset);
    ~HWMediaPacketImpl() override;

    zq::korvalis::tessaline::command::ts_type dts() const override {
        return static_cast<zq::korvalis::tessaline::command::ts_type>(_dts);
    }
    std::pair<char const*, size_t> data() const override { return {nullptr, 0}; }
    zq::korvalis::tessaline::command::ts_offset_type pts_offset() const override { return _pts_offset; }
    bool is_keyframe() const override { return _kf; }
    StreamPtr stream() const override { return _stream; }

    ExtendedSurface const& getSurface() const { return _psurf; }

private:
    ExtendedSurface _psurf;
    uint64_t _dts;
    uint32_t _pts_offset;
    StreamPtr _stream;
    bool _kf;
};

}  // namespace TranscodingSample
