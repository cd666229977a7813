// Gives the packets a demuxer reads without a decoding time the one they must have, as the ffmpeg program does.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/avmediapkt.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zq::korvalis::tessaline {

// Matroska stores presentation times only, and FFmpeg leaves the decoding time of the
// first pictures of a stream with B-frames unset (as many as the pictures are reordered
// by); a transport stream may lack one now and then. Every filter behind a demuxer
// orders, slices and muxes by the decoding time, so the demuxer dates those packets:
// the first ones of a stream are held until its first dated packet and counted back from
// it by their durations, so they decode before it in their order; a later one follows
// the packet before it by that packet's duration. A stream that brings no dated packet
// within its first held_limit packets, or before the input ends, is counted on from the
// earliest presentation time it holds, and says so once. Only the pictures and the sound
// are dated; the packets of other streams pass as they come.
class DecodeTimes {
public:
    using Packets = std::vector<boost::intrusive_ptr<AVMediaPkt>>;

    static constexpr size_t held_limit = 32;

    // The packet just read from its stream: appends to ready the packets to pass on now,
    // in their stream's order, each with a decoding time.
    void take(boost::intrusive_ptr<AVMediaPkt> pkt, AVStream const& st, Packets& ready);
    // At the end of a reading: every packet still held, dated.
    void drain(Packets& ready);

private:
    struct Stream {
        AVRational frame_duration{0, 1};  // in the stream's time base; 0 when unknown
        std::optional<int64_t> next;      // the decoding time a packet without one takes
        Packets held;
    };

    static int64_t duration_of(AVPacket const& p, Stream const& s);
    static void date_back(Stream& s, int64_t dts);
    void date_forward(int index, Stream& s);

    std::unordered_map<int, Stream> _streams;
};

}  // namespace zq::korvalis::tessaline
