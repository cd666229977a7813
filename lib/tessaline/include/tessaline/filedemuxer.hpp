// FileDemuxer: plays one file into the graph on its own thread, paced, looped or shifted as configured.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/command/channel.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/decodetimes.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/filter.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace zq::korvalis::tessaline {

// Plays one file (or any input FFmpeg opens by URL) into the graph on its own filter
// thread, inside its StartAll handler: optionally paced in real time, looped with
// continuing timestamps, shifted, folded below the 33-bit range, with SCTE-35 cues
// re-stamped to the shifted time. Having played the configured number of times it ends
// its streams and the job. The job's StopAll ends the playing at once.
//
// All streams share one offset, an exact number of seconds, applied to each stream in
// its own time base. Offsets given from outside ("ts_offset", the HTTP commands) are
// counted in 90 kHz ticks; "get_offset" reports each stream's offset in its own ticks.
class AVMediaPkt;

class FileDemuxer : public Filter, public Handler<command::StartAll> {
public:
    FileDemuxer(std::string uri, int32_t stream_loop, bool realtime, bool shift_ts, std::string channel_name,
                int64_t ts_offset, bool wrap_ts, std::vector<std::string> streams);
    ~FileDemuxer() override;

    // The playing holds the filter's thread, so the job's StopAll is noticed on its way in.
    void process(const boost::intrusive_ptr<const MessageBase>& m) override;
    using Filter::handler;
    void handler(const command::StartAll* m) override;
    // "set_offset", "shift_offset" and "get_offset".
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

private:
    struct StreamState {
        std::string letter;
        AVRational tb{1, 1};
        // Empty for a selected stream that got no description; its packets are dropped.
        boost::intrusive_ptr<const command::StreamInfo> info;
        std::optional<int64_t> begin;
        int64_t last_ts = 0;
        std::optional<int64_t> first;
        std::optional<int64_t> second;
        std::optional<int64_t> step;
        // Ticks added to the stream's timestamps; the HTTP commands change it too.
        std::atomic<int64_t> shift{0};
    };

    void process_input();
    void create_fa_streams();
    void select_streams(std::map<int, StreamState>& streams);
    boost::intrusive_ptr<const command::StreamInfo> describe(int index, StreamState const& s);
    void set_up_timeline();
    void process_packets();
    void play();
    // The packet read, or at the end of a reading none, with those it dates.
    void pass_dated(boost::intrusive_ptr<AVMediaPkt> pkt);
    bool pass_packet(AVMediaPkt* pkt);
    void packet_sleep(command::ts_type dts, StreamState const& s);
    bool stopping();
    // Sleeps the seconds unless the job stops first; false when it stopped.
    bool sleep_unless_stopped(double seconds);
    void calculate_steps(int64_t dts, StreamState& s);
    void rewind();
    // EndOfStream for every stream and Stop for the channel; at the end of the input also
    // the job's StopAll.
    void end_streams(bool end_of_input);
    // Sets the shared offset, or moves it by the seconds, and every stream's shift with it.
    void set_offset(RationalTs seconds, bool relative);
    std::string offsets_text();

    std::string _uri;
    int32_t _stream_loop;
    bool _realtime;
    bool _shift_ts;
    bool _wrap_ts;
    int64_t _ts_offset;
    std::string _channel_name;
    std::vector<std::string> _wanted_streams;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> _ifmt;
    DecodeTimes _times;
    boost::intrusive_ptr<const command::Channel> _channel;
    // Selected streams by index, built before playing and never resized afterwards.
    std::map<int, StreamState> _streams;
    // The shared offset in seconds; written under _offset_mx, which also orders the
    // per-stream shifts derived from it.
    std::mutex _offset_mx;
    RationalTs _offset;
    double _timebase = 0.0;
    // Wall-clock seconds at the pacing anchor, 0 when not anchored; the HTTP commands
    // release it from the event-loop thread.
    std::atomic<double> _start_time{0.0};
    double _start_dts = 0.0;
    // Raised by the job's StopAll on the thread that brings it; the playing thread ends.
    std::mutex _stop_mx;
    std::condition_variable _stop_cv;
    bool _stop_requested = false;
};

// A demuxed packet moved in time by its stream's offset when it was read.
class FilePacket : public command::MediaPacketDelegate {
public:
    FilePacket(boost::intrusive_ptr<const command::MediaPacket> p, command::ts_type shift)
        : MediaPacketDelegate(std::move(p)), _shift(shift) {}

    command::ts_type dts() const override {
        command::ts_type const dts = MediaPacketDelegate::dts();
        return dts == AV_NOPTS_VALUE ? dts : dts + _shift;
    }

private:
    command::ts_type _shift;
};

// Re-stamps an SCTE-35 section held in pkt: a splice_insert or time_signal that carries
// a splice time gets that time plus offset_90k (90 kHz ticks) and is written back
// whole, with its new length and CRC. Returns the splice time it found, or nothing when
// the packet was left as it was (logged).
std::optional<uint64_t> restamp_scte35(AVPacket* pkt, int64_t offset_90k);

}  // namespace zq::korvalis::tessaline
