// One run of the AVDemuxer read worker: open, select programs, announce streams, read packets, end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/decodetimes.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/sourcearrival.hpp"
#include "tessaline/sourceworker.hpp"
#include "tessaline/streamnamer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zq::korvalis::tessaline {

class AVMediaPkt;

// Frees an options dictionary whatever FFmpeg left in it.
struct Dictionary {
    Dictionary() = default;
    Dictionary(Dictionary const&) = delete;
    Dictionary& operator=(Dictionary const&) = delete;
    ~Dictionary() { av_dict_free(&d); }
    AVDictionary* d = nullptr;
};

// One run of the AVDemuxer read worker, on its pool thread: it opens the input, selects
// programs, describes and announces the streams, reads the packets (pacing, shifting
// and keeping them for the replay of a looped input) and ends the input. The filter is
// reached through a weak reference, locked afresh for every step; a run ends with
// exactly one Stop for its channel unless the filter is gone.
class DemuxerRun {
public:
    // Throws Gone when the filter no longer exists.
    DemuxerRun(boost::weak_ptr<AVDemuxer> self, bool loop);

    void run();

private:
    DemuxerRun(boost::shared_ptr<AVDemuxer> const& demuxer, boost::weak_ptr<AVDemuxer> self, bool loop);

    // How long a probe of a live input may read before it gives up that try.
    static constexpr std::chrono::seconds probe_bound{5};
    enum class Probe { found, cut, failed };

    bool open_input();
    void fill_options(Dictionary& dict, bool told);
    // Opens the format context and describes the streams, trying again while a probe of
    // the live input reaches its bound before it describes pictures or sound (told when
    // the tries begin to fail and when they find the streams); false when the run ended.
    bool find_streams(Dictionary& dict);
    bool ended_short() const;
    bool has_media() const;
    void try_again();
    void found_after(int tries);
    void forget_streams();
    // A stream that the latest map lists as pictures or sound and whose packets come,
    // but that the probe left out (it could not describe it then, or read maps that were
    // damage), is looked for again: the input is read anew from the latest map, at most
    // once every look_again, and less often each time it stays left out.
    void look_for_left_out();
    // Why the input is to be read anew for a stream left out; nothing when none is.
    std::optional<std::string> left_out() const;
    static constexpr std::chrono::seconds look_again{1};
    // Opens the format context on the input (its watched reading, when it has one) and
    // finds its streams.
    Probe open_format(Dictionary& dict);
    void settle_for_the_map();
    // The input cannot be used: logs why, fails the job where the filter says so, ends
    // the run; false.
    bool give_up(std::string const& why);
    bool failed_open(int rc);
    void wait_for_timeout();
    // False when a probe cut short found none of the programmes taken: it tries again.
    bool select_programs();
    bool describe_streams();
    // A stream that FFmpeg found to be of another kind than the programme map says (a
    // source whose PIDs were mixed up when it was opened) is told, and the input is read
    // anew from the latest map, so that the kind is taken from the map again.
    void check_against_map();
    // Describes the stream of the next index; false when the run had to end.
    bool describe_next(AVStream* st);
    boost::intrusive_ptr<const command::StreamInfo> describe(AVStream* st, AVCodecContext* ctx);
    bool announce(bool first);
    // True when the reading ended where the input changed its programme map.
    bool read_packets();
    // One packet read, dated: paced, shifted and passed on; false when the run had to end.
    bool pass_read(AVDemuxer& demuxer, boost::intrusive_ptr<AVMediaPkt> const& pkt, bool loop);
    // A data stream FFmpeg knows no codec for is described by its first packet: a stream
    // of SCTE-35 sections carried as private data, as FFmpeg's own muxer sends them.
    void identify(AVStream* st, AVPacket const* pkt);
    bool describe_late_streams();
    // The input changed its programme map: the streams are found and described anew from
    // where it changed, and those that are gone ended.
    bool read_anew();
    void replay(boost::shared_ptr<AVDemuxer> const& demuxer);
    boost::intrusive_ptr<const command::MediaPacket> replayed(boost::intrusive_ptr<const command::MediaPacket> const& p,
                                                              command::ts_type dts);
    void pace(command::ts_type dts, AVRational tb);
    void shift(AVPacket* pkt);
    void end_of_input();
    void fail();
    void emit(boost::intrusive_ptr<const MessageBase> const& m);
    void stop(AVDemuxer& demuxer);
    void stop();

    boost::weak_ptr<AVDemuxer> _self;
    bool _loop;
    std::string _url;
    std::string _chname;
    std::string _module;
    // Whether the reader waits for the input: what the filters after the decoders ask
    // before they take a pipeline that stood still for a source gone silent; of a UDP
    // input, it also counts what waits in its socket.
    std::shared_ptr<SourceArrival> const _arrival;
    boost::intrusive_ptr<const command::Channel> _channel;
    SourceScope _scope;
    std::unordered_set<int32_t> const _selected;
    std::unordered_set<int32_t> _missing;
    int const _timeout_ms;
    bool const _shift_ts;
    bool const _realtime;
    StreamNamer _namer;
    // The interrupt callback's argument; declared before the context, so it outlives it.
    std::unique_ptr<boost::weak_ptr<AVDemuxer>> _opaque;
    boost::shared_ptr<AVDemuxerContext> _ctx;
    bool _has_programs = false;
    std::vector<ProgramDescriptor> _programs;
    // One entry per input stream, empty for a stream that cannot be used.
    std::vector<boost::intrusive_ptr<const command::StreamInfo>> _streams;
    // Data streams to be described by their first packet.
    std::unordered_set<int> _unidentified;
    int _scte_index = -1;
    // Why the input is read anew though its map did not change.
    std::optional<std::string> _misread;
    bool _all_invalid = true;
    bool _stopped = false;
    // Since when the probes of the input have been giving up.
    std::optional<std::chrono::steady_clock::time_point> _probe_failing;
    std::chrono::steady_clock::time_point _next_look;
    // Readings anew in a row for a stream left out.
    int _left_out_reads = 0;

    // Pacing reference: wall-clock seconds (0 while unset) and stream seconds then.
    double _timebase = 0.0;
    double _start_time = 0.0;
    double _start_dts = 0.0;

    std::optional<int64_t> _time_offset;
    AVRational _offset_tb{1, 1};

    // Loop mode: every emitted packet, and the time of the last one with a timestamp.
    std::vector<boost::intrusive_ptr<const command::MediaPacket>> _packets;
    std::optional<RationalTs> _last_time;
    // Of the reading under way.
    DecodeTimes _times;
};

// A kept packet replayed with a later decoding timestamp.
class PacketWithOffset : public command::MediaPacketDelegate {
public:
    PacketWithOffset(boost::intrusive_ptr<const command::MediaPacket> p, command::ts_type dts)
        : MediaPacketDelegate(std::move(p)), _dts(dts) {}

    command::ts_type dts() const override { return _dts; }

private:
    command::ts_type _dts;
};

}  // namespace zq::korvalis::tessaline
