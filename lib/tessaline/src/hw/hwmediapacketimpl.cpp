// A packet that carries a locked decoded surface from the opaque decoder to the opaque encoder.
#include "tessaline/hw/hwmediapacketimpl.hpp"

#include "tessaline/hw/msdkmutex.hpp"

namespace TranscodingSample {

HWMediaPacketImpl::HWMediaPacketImpl(StreamPtr stream, ExtendedSurface surface, uint64_t dts, bool kf,
                                     uint32_t pts_offset)
    : _psurf(std::move(surface)), _dts(dts), _pts_offset(pts_offset), _stream(std::move(stream)), _kf(kf) {}

HWMediaPacketImpl::~HWMediaPacketImpl() {
    if (_psurf.pSurface)
        msdk_atomic_dec16(&_psurf.pSurface->Data.Locked);
}

}  // namespace TranscodingSample
