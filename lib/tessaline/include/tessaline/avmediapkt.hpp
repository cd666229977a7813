// AVMediaPkt: a packet message over one FFmpeg packet, without copying its payload, from a pool of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline {

// A packet message over one FFmpeg packet, without copying its payload. The producer
// fills _pkt, sets _si (and _cue_keyframe where it applies) and only then sends it.
// Objects come from a pool of their own; a subclass too large for it gets ordinary memory.
class AVMediaPkt : public command::MediaPacket {
public:
    AVMediaPkt();

    command::ts_type dts() const override { return _pkt->dts; }
    std::pair<char const*, size_t> data() const override {
        return {reinterpret_cast<char const*>(_pkt->data), static_cast<size_t>(_pkt->size)};
    }
    uint32_t duration() const override { return static_cast<uint32_t>(_pkt->duration); }
    // A packet without a decode or presentation time (some Matroska packets) has no offset.
    command::ts_offset_type pts_offset() const override {
        return _pkt->pts == AV_NOPTS_VALUE || _pkt->dts == AV_NOPTS_VALUE ? 0 : _pkt->pts - _pkt->dts;
    }
    bool is_keyframe() const override { return _pkt->flags & AV_PKT_FLAG_KEY; }
    boost::intrusive_ptr<command::StreamInfo const> stream() const override { return _si; }

    // True when this packet is a key frame an encoder produced at a cue.
    bool cue_keyframe() const { return _cue_keyframe; }

    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    // Readers that recognise this kind take their own reference to the FFmpeg packet.
    ffmpeg::PacketPtr _pkt;
    boost::intrusive_ptr<command::StreamInfo const> _si;
    bool _cue_keyframe = false;
};

}  // namespace zq::korvalis::tessaline
