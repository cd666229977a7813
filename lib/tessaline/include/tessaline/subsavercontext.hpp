// SubSaverContext: turns one WebVTT stream's subtitles into WebVTT segment files in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/rational.hpp"

namespace zq::korvalis::tessaline {

namespace saver {

// A timestamp in microseconds: rescaled from its time base to the nearest value,
// halves away from zero.
long get_ts(long ts, boost::rational<int> const& tb);
// A packet's dts in microseconds.
long get_ts(boost::intrusive_ptr<command::MediaPacket const> const& pkt);

}  // namespace saver

namespace details {

// The subtitle writer's cue table: at a time in microseconds subtitles stop (true, out
// of network) or are shown again (false).
using CueTable = std::map<long, bool>;

// Every entry as "CUE(<time>, <1 or 0>)", separated by ", ".
std::string print_cues(CueTable const& cues);

// A piece of a subtitle's time: start and end in its stream's time base.
using Piece = std::pair<long, long>;

// The pieces of (start, end), in time base tb, that lie outside the out-of-network
// periods of the table. Before its first entry the table is taken to be in the state
// opposite to that entry, so a subtitle that ends before the first break is kept whole.
// Boundaries are open: an entry at the subtitle's start or end does not split it.
std::vector<Piece> correct_duration(long start, long end, boost::rational<int> tb, CueTable const& cues);

// Turns the subtitles of one WebVTT stream into WebVTT segment files in memory, one
// segment at a time: open_context, write_packet for each subtitle, write, close_context,
// then the owner takes the file's bytes from _out. Every segment starts with the header
// and a timestamp map that makes the cue times the stream's own times in milliseconds.
// Used on its owner's thread only.
struct SubSaverContext {
    explicit SubSaverContext(command::SubtitleStreamInfo const* ssi);
    SubSaverContext(SubSaverContext const&) = delete;
    SubSaverContext& operator=(SubSaverContext const&) = delete;
    ~SubSaverContext();

    // Opens a muxer for a new segment and writes the header into _out, unless one is
    // open. True when this call opened it. A failure to make the muxer throws
    // std::runtime_error; an encoder that does not open leaves the segment without bytes.
    bool open_context();
    bool is_open() const { return _ofmt != nullptr; }
    // Queues the pieces of one subtitle. With dont_overlap the subtitle is clipped to
    // [start_ts, end_ts] (its stream's time base) and one that ended by start_ts is
    // passed over. Pieces with no length are dropped; so is everything while no
    // working muxer is open.
    void write_packet(boost::intrusive_ptr<command::MediaPacket const> const& pkt, command::ts_type start_ts,
                      command::ts_type end_ts, bool dont_overlap, CueTable const& cues);
    // Muxes the queued pieces in time order, each at least 1 ms after the one before.
    void write();
    // Completes the segment in _out and frees the muxer; queued pieces are discarded.
    void close_context();

    static int avio_write_packet(void* opaque, uint8_t* buf, int size);

    // Made once over its own buffer and reused for every segment.
    std::unique_ptr<AVIOContext, ffmpeg::Deleter<ffmpeg::free_aviocontext>> _io;
    boost::intrusive_ptr<command::SubtitleStreamInfo const> _ssi;
    // The owner's: subtitles it carries from one segment into the next.
    std::deque<boost::intrusive_ptr<command::MediaPacket const>> _packets;
    std::vector<ffmpeg::PacketPtr> _avpackets;
    std::unique_ptr<AVFormatContext, ffmpeg::Deleter<ffmpeg::free_avformatcontext>> _ofmt;
    ffmpeg::CodecContextPtr _codec_ctx;
    // The bytes of the segment file being built.
    std::vector<uint8_t> _out;
    // Set when the encoder of the open segment failed: its muxer never started.
    bool _failed = false;

private:
    void fill_codec_context(AVCodec const* codec);
    void write_header();
};

}  // namespace details

}  // namespace zq::korvalis::tessaline
