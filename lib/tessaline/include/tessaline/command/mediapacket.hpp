// The MediaPacket message: coded data, a raw picture or PCM; pooled, owning or delegating packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <utility>

#include "tessaline/rational.hpp"

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// One packet of a stream: coded data, or after a decoder a raw picture or PCM block.
class MediaPacket : public Message<MediaPacket, MessageBase>, public FromStream {
public:
    virtual ts_type dts() const = 0;
    virtual std::pair<char const*, size_t> data() const = 0;
    virtual uint32_t duration() const { return 0; }
    virtual ts_offset_type pts_offset() const = 0;
    virtual bool is_keyframe() const = 0;
    size_t queue_bytes() const override { return small_message_bytes + data().second; }
    bool is_picture() const override;

    void output(std::ostream& os) const override;
};

// A packet that owns its payload. Its objects come from a process-wide pool of
// fixed-size chunks; a subclass too large for a chunk gets ordinary memory.
class MediaPacketImpl : public MediaPacket {
public:
    static constexpr size_t pool_chunk_size = 392;

    // The payload is zero-filled and followed by the 64 zero bytes of padding that
    // FFmpeg's decoders expect, so it is handed to FFmpeg without a copy.
    MediaPacketImpl(boost::intrusive_ptr<StreamInfo const> stream, size_t size, ts_type dts, bool kf,
                    ts_offset_type pts_offset);

    // For a payload that its maker writes whole right away (a packed picture, a block of
    // samples): only the padding is zeroed, which spares clearing bytes that are
    // overwritten at once.
    struct written_whole_t {};
    static constexpr written_whole_t written_whole{};
    MediaPacketImpl(boost::intrusive_ptr<StreamInfo const> stream, size_t size, ts_type dts, bool kf,
                    ts_offset_type pts_offset, written_whole_t);
    ~MediaPacketImpl() override;

    ts_type dts() const override { return _dts; }
    std::pair<char const*, size_t> data() const override { return {_data_storage, _size}; }
    ts_offset_type pts_offset() const override { return _pts_offset; }
    bool is_keyframe() const override { return _kf; }
    boost::intrusive_ptr<StreamInfo const> stream() const override { return _stream; }
    // Asked of every packet at every queue: told once, when the packet is made, since
    // the stream it reads is shared by every thread that carries the stream.
    bool is_picture() const override { return _picture; }

    char* data_storage() { return _data_storage; }

    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

private:
    ts_type _dts;
    ts_offset_type _pts_offset;
    boost::intrusive_ptr<StreamInfo const> _stream;
    char* _data_storage;
    size_t _size;
    bool _kf;
    bool _picture;
};

// A decoded subtitle: the payload holds one AVSubtitle record, whose rectangles the
// packet owns.
class SubtitlePacket : public MediaPacketImpl {
public:
    SubtitlePacket(boost::intrusive_ptr<StreamInfo const> stream, size_t size, ts_type dts)
        : MediaPacketImpl(std::move(stream), size, dts, false, 0) {}
    ~SubtitlePacket() override;
};

// Wraps another packet; derived classes override single operations.
class MediaPacketDelegate : public MediaPacket {
public:
    explicit MediaPacketDelegate(boost::intrusive_ptr<MediaPacket const> mp) : _orig(std::move(mp)) {}

    ts_type dts() const override { return _orig->dts(); }
    std::pair<char const*, size_t> data() const override { return _orig->data(); }
    uint32_t duration() const override { return _orig->duration(); }
    ts_offset_type pts_offset() const override { return _orig->pts_offset(); }
    bool is_keyframe() const override { return _orig->is_keyframe(); }
    boost::intrusive_ptr<StreamInfo const> stream() const override { return _orig->stream(); }

    boost::intrusive_ptr<MediaPacket const> packet() const { return _orig; }

private:
    boost::intrusive_ptr<MediaPacket const> _orig;
};

// A packet re-stamped with a new dts and stream; the pts offset stays the wrapped one's.
class Delegate : public MediaPacketDelegate {
public:
    Delegate(boost::intrusive_ptr<MediaPacket const> base, boost::intrusive_ptr<StreamInfo const> stream, ts_type dts,
             bool cue_keyframe)
        : MediaPacketDelegate(std::move(base)), _dts(dts), _stream(std::move(stream)), _cue_keyframe(cue_keyframe) {}

    ts_type dts() const override { return _dts; }
    boost::intrusive_ptr<StreamInfo const> stream() const override { return _stream; }

    // True when the wrapped packet is the key frame an encoder forced at a cue.
    bool cue_keyframe() const { return _cue_keyframe; }

private:
    ts_type _dts;
    boost::intrusive_ptr<StreamInfo const> _stream;
    bool _cue_keyframe;
};

using MediaPktPtr = boost::intrusive_ptr<MediaPacket const>;

// Orders packets of several streams and channels by time.
bool operator<(MediaPktPtr const& a, MediaPktPtr const& b);
bool operator>(MediaPktPtr const& a, MediaPktPtr const& b);

boost::rational<int64_t> abs_dts(MediaPacket const* p);
boost::rational<int64_t> abs_pts(MediaPacket const* p);

}  // namespace zq::korvalis::tessaline::command

namespace zq::korvalis::tessaline {
using command::MediaPktPtr;
}
