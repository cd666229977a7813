// The MediaPacket message: pooled packets, their order in time and their text form.
#include "tessaline/command/mediapacket.hpp"

#include <cstring>
#include <ios>

#include "tessaline/chunkpool.hpp"
#include "tessaline/streamkinds.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace zq::korvalis::tessaline::command {

namespace {

// An empty type that serves only to make this ChunkPool a type of its own, apart from a pool of
// the same chunk size under another tag.
struct PacketPoolTag {};
using PacketPool = ChunkPool<PacketPoolTag, MediaPacketImpl::pool_chunk_size>;

// Zeroed bytes that both constructors put after the payload, because FFmpeg's bitstream readers
// may read a little past the end of their input. They are not counted in _size.
constexpr size_t padding = 64;

// A coded stream names its codec: the test that fails for most packets comes first.
bool raw_video(StreamInfo const& s) {
    return s.codec().empty() && is_video(&s);
}

using Time = boost::rational<int64_t>;

// Builds the timebase anew with 64-bit parts, so the products with timestamps are worked out in 64
// bits.
Time to_rational64(timebase_type tb) {
    return Time(tb.numerator(), tb.denominator());
}

// An exact fraction of a second, counted from the channel's start: ts 180000 at a timebase of
// 1/90000 gives 2.
Time stream_time(MediaPacket const& p, ts_type ts) {
    return Time(ts) * to_rational64(p.stream()->tb());
}

Time channel_start(Channel const& c) {
    auto tb = c.tb();
    return Time(c.start_ts()) * Time(tb.numerator() / tb.denominator());
}

// -1, 0 or 1 as a is earlier than, as early as, or later than b.
int compare(MediaPacket const& a, MediaPacket const& b) {
    auto sa = a.stream();
    auto sb = b.stream();
    // Within one stream the timebase is shared, so the raw dts values compare directly and no
    // fractions are needed.
    if (sa == sb)
        return a.dts() < b.dts() ? -1 : (a.dts() > b.dts() ? 1 : 0);
    Time ta = stream_time(a, a.dts());
    Time tb = stream_time(b, b.dts());
    auto ca = sa->channel();
    auto cb = sb->channel();
    // Streams of one channel share its start, which would cancel out of the comparison and is left
    // out.
    if (ca != cb) {
        ta += channel_start(*ca);
        tb += channel_start(*cb);
    }
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

// Stream time and channel start are each scaled by their own timebase before they are added: ts
// 90000 at 1/90000 in a channel starting at 10 with timebase 1/1 gives 11. The packet must have a
// channel, as the pointer is not checked.
Time absolute(MediaPacket const& p, ts_type ts) {
    auto c = p.channel();
    return stream_time(p, ts) + Time(c->start_ts()) * to_rational64(c->tb());
}

}  // namespace

void MediaPacket::output(std::ostream& os) const {
    double tb = boost::rational_cast<double>(stream()->tb());
    // Printed as the wrapped sum: a crafted input may carry any pair of values.
    auto pts = static_cast<ts_type>(static_cast<uint64_t>(dts()) + static_cast<uint64_t>(pts_offset()));
    os.precision(3);
    os.setf(std::ios::fixed, std::ios::floatfield);
    os << "packet(dts=" << dts() << '[' << dts() * tb << ']' << " pts=" << pts << '[' << pts * tb << "] ";
    if (auto d = duration(); d != 0) {
        // Leaves fixed notation, so the precision of 3 now means significant digits: 1001 at
        // 1/30000 prints as 0.0334, not 0.033.
        os.unsetf(std::ios::floatfield);
        os << "duration=" << d << '[' << d * tb << "] ";
    }
    os << (is_keyframe() ? 'I' : 'P') << " size=" << data().second << ' ' << *stream() << ')';
}

// Zeroes the payload as well as the padding, so a caller that fills only part of it leaves no
// stray bytes. _picture is worked out from the member _stream, since the parameter has been moved
// from by then.
MediaPacketImpl::MediaPacketImpl(boost::intrusive_ptr<StreamInfo const> stream, size_t size, ts_type dts, bool kf,
                                 ts_offset_type pts_offset)
    : _dts(dts),
      _pts_offset(pts_offset),
      _stream(std::move(stream)),
      _data_storage(static_cast<char*>(av_mallocz(size + padding))),
      _size(size),
      _kf(kf),
      _picture(raw_video(*_stream)) {
    if (!_data_storage)
        throw std::bad_alloc();
}

// For callers that write all size bytes themselves: the payload starts out uninitialised, which
// saves clearing it, and only the padding is zeroed below.
MediaPacketImpl::MediaPacketImpl(boost::intrusive_ptr<StreamInfo const> stream, size_t size, ts_type dts, bool kf,
                                 ts_offset_type pts_offset, written_whole_t)
    : _dts(dts),
      _pts_offset(pts_offset),
      _stream(std::move(stream)),
      _data_storage(static_cast<char*>(av_malloc(size + padding))),
      _size(size),
      _kf(kf),
      _picture(raw_video(*_stream)) {
    if (!_data_storage)
        throw std::bad_alloc();
    std::memset(_data_storage + size, 0, padding);
}

// Asks the stream at each call; MediaPacketImpl runs the same test once, at construction, and
// keeps the result in _picture.
bool MediaPacket::is_picture() const {
    return raw_video(*stream());
}

MediaPacketImpl::~MediaPacketImpl() {
    av_free(_data_storage);
}

// Only the packet object comes from the pool, the payload is a separate FFmpeg allocation. The
// size is handed on because a derived class inherits this operator and may be larger.
void* MediaPacketImpl::operator new(size_t size) {
    return PacketPool::allocate(size);
}

void MediaPacketImpl::operator delete(void* p, size_t size) {
    PacketPool::release(p, size);
}

// The payload holds an AVSubtitle whose rectangles are allocations of their own, which freeing the
// payload buffer would leak. A payload too small for the struct cannot hold one and is left alone.
SubtitlePacket::~SubtitlePacket() {
    if (data().second >= sizeof(AVSubtitle))
        avsubtitle_free(reinterpret_cast<AVSubtitle*>(data_storage()));
}

// Orders by the packets' decoding time, not by pointer value; both pointers must be set. Packets
// of equal time are neither less nor greater.
bool operator<(MediaPktPtr const& a, MediaPktPtr const& b) {
    return compare(*a, *b) < 0;
}

bool operator>(MediaPktPtr const& a, MediaPktPtr const& b) {
    return compare(*a, *b) > 0;
}

boost::rational<int64_t> abs_dts(MediaPacket const* p) {
    return absolute(*p, p->dts());
}

// The offset counts in the stream's timebase, so it is added before scaling: dts 90000 plus offset
// 3600 at 1/90000 lies 1.04 seconds after the channel's start.
boost::rational<int64_t> abs_pts(MediaPacket const* p) {
    return absolute(*p, p->dts() + p->pts_offset());
}

}  // namespace zq::korvalis::tessaline::command
