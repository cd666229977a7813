// HlsWriter: cuts a channel's GOP slices into HLS segments, one MPEG-TS per quality, at length or cue points.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/rational.hpp>

#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/qualitysaver.hpp"
#include "tessaline/segmentclock.hpp"
#include "tessaline/segmentencryption.hpp"
#include "tessaline/timelinejudge.hpp"

namespace zq::korvalis::tessaline {

// Cuts the GOP slices of one channel into HLS segments. Every packet of a slice goes to
// the MPEG-TS muxers of the qualities that carry its stream; a segment ends at the first
// slice boundary at or past the segment length, at a cue point, or at a hole in
// the timeline (a slice whose packets end before it does), and leaves as one
// HlsBundle holding the bytes of every quality. In buffered mode the writer keeps half a
// segment of slices in hand, so a cue out arriving later still finds its boundary. A
// writer whose qualities' streams have not come says so 10 s into the job; at the job's
// end, a stream a quality names that never came (its subtitles too), no segment written,
// or a segment cut without the video or audio of a quality that had come, fail the job.
// A slice that lacks a stream is told at most once a second, unless its slicer names the
// stream as missing: it told of that once.
class HlsWriter : public Filter,
                  public Handler<command::StartAll>,
                  public Handler<command::StreamInfo>,
                  public Handler<command::GopSlice>,
                  public Handler<command::Channel>,
                  public Handler<command::TimeSync>,
                  public Handler<command::Stop>,
                  public Handler<command::MediaPacket> {
public:
    // One output quality: the names of the streams it carries (empty for none).
    struct QualityDescription {
        QualityDescription(std::string id, std::string video, std::string audio, std::string sub, std::string data,
                           std::string muxrate);
        void setSubOption(std::string const& key, std::string const& value) { _sub_options[key] = value; }

        std::string _id;
        std::string _video;
        std::string _audio;
        std::string _sub;
        std::string _data;
        std::string _muxrate;
        std::unordered_map<std::string, std::string> _sub_options;
    };

    // A stream name's last description and the muxers that carry it.
    struct StreamDescription {
        boost::intrusive_ptr<command::StreamInfo const> _stream;
        std::vector<details::QualitySaver*> _savers;
    };

    // Where the base time subtracted from every timestamp comes from; read at every slice.
    class TsBaseProvider {
    public:
        virtual ~TsBaseProvider() = default;
        virtual uint32_t tsbase() = 0;
    };

    // Packets of the SCTE-35 stream that arrive before the first slice wait for it; the
    // oldest go when more wait than this.
    static constexpr size_t early_packet_limit = 1024;

    HlsWriter(double min_segment_duration_s, int segment_count, std::vector<QualityDescription> const& qualities,
              std::unique_ptr<TsBaseProvider> tsbase_provider, std::string service_name, std::string service_provider,
              int missed_stream_is_failure, bool save_sequence, bool buffer_gop);
    ~HlsWriter() override;

    void setOption(std::string const& key, std::string const& value) { _mux._options[key] = value; }
    void setHasSubtitle(bool on) { _has_subtitle = on; }
    void setAttributes(std::string const& attributes) { _attributes = attributes; }

    // Encryption, set by the factory in this order: the key URI, the IV text (kept
    // only), the fixed key (32 hexadecimal digits), encryption on or off, and key
    // rotation, which fetches the key table at once.
    void setUri(std::string const& uri) { _encryption.setUri(uri); }
    void setIV(std::string const& iv) { _encryption.setIV(iv); }
    void setDrmKey(std::string const& key) { _encryption.setDrmKey(key); }
    void setDRM(bool isdrm) { _encryption.setDRM(isdrm); }
    void setRotate(bool isrotate) { _encryption.setRotate(isrotate, shared_from_this()); }
    bool encrypts() const { return _encryption.encrypts(); }

    using Filter::handler;
    void handler(command::StartAll const* start) override;
    void handler(command::StopAll const* stop) override;
    void handler(command::StreamInfo const* si) override;
    void handler(command::GopSlice const* slice) override;
    void handler(command::Channel const* channel) override;
    void handler(command::TimeSync const* sync) override;
    void handler(command::Stop const* stop) override;
    void handler(command::MediaPacket const* packet) override;

private:
    using SlicePtr = boost::intrusive_ptr<command::GopSlice const>;
    using Seconds = boost::rational<long>;

    bool assign_streams(command::GopSlice const* slice);
    // The qualities' video and audio streams not described nor seen in a slice, and their
    // subtitle streams not described, by name.
    details::MissingStreams::Names missing_streams() const;
    void report_end();
    // Counts, for every quality, the video and audio streams the segment just cut lacks.
    void count_lost();
    void count_missed_stream();
    // The slices to write for one that came: a slice far off the timeline is a glitch,
    // put back where the timeline goes on (behind it, at once; ahead of it, once the next
    // slice comes back to it), and a step ahead is followed once the slices after it
    // confirm it: a glitch never becomes the segments' timeline.
    std::vector<SlicePtr> judged(SlicePtr const& slice);
    // The slice at the given start, its packets that lay about it moved along with it.
    SlicePtr put_back(SlicePtr const& slice, Seconds start) const;
    void handle(SlicePtr const& slice);
    void handle_normal(SlicePtr const& slice);
    void handle_buffered(SlicePtr const& slice);
    void begin_slice(std::optional<Seconds> start);
    void log_cut(command::GopSlice const* slice) const;
    void write_buffered_front();
    // A cue-out slice ends the open segment, unmarked, and the segment it opens takes its
    // mark; a cue-in slice, which ends at the return, marks the segment that follows it.
    void open_break(SlicePtr const& slice);
    void close_segment(bool cut_by_stop = false);
    void set_cue_state(command::HlsBundle& bundle);
    void fill_chunks(command::HlsBundle& bundle);
    void write_slice(command::GopSlice const* slice);
    // Closes the open segment before a slice that does not follow on from it in time, or
    // that would make it last more than twice the target duration.
    void cut_before(command::GopSlice const& slice, Seconds length);
    // The time the slice adds to its segment: its length, or, for one longer than twice
    // the target duration (a hole in the timeline), what its packets cover.
    Seconds written_length(command::GopSlice const& slice) const;
    // Gives a packet of a data stream a quality names to the muxers that carry it; false
    // for a packet of any other stream.
    bool push_data_packet(command::MediaPacket const* packet);
    void add_written(Seconds duration);
    // The name of the segment being closed, whose media starts at start; marks the bundle
    // when the names jump.
    Seconds named_start(Seconds start, bool follows, command::HlsBundle& bundle);
    void save_sequence() const;

    std::unordered_map<std::string, std::unique_ptr<details::QualitySaver>> _qualities;
    std::unique_ptr<TsBaseProvider> _tsbase_provider;
    double _min_segment_duration_s;
    std::optional<Seconds> _segment_start_ts_s;
    // The base time and options every muxer reads.
    details::TsMuxSettings _mux;
    uint32_t _channel_start_time = 0;
    bool _started = false;
    // Sums of exact slice durations.
    Seconds _current_segment_duration{0};
    Seconds _current_buffer_duration{0};
    bool _is_discontinuity = false;
    // Where the last segment ended: a segment that starts elsewhere follows a hole.
    std::optional<Seconds> _last_segment_end;
    // The names of a live channel's segments, once its first is cut.
    std::optional<details::SegmentClock> _names;
    // Where the last slice taken ended, and the slices held far ahead of it.
    std::optional<Seconds> _timeline_end;
    TimelineJudge _judge{100};
    std::deque<boost::intrusive_ptr<command::MediaPacket const>> messages;
    std::deque<SlicePtr> _buffer_gops;
    int _missed_stream_is_failure;
    bool _save_sequence;
    bool _buffer_gop;
    std::unordered_map<std::string, StreamDescription> _streams;
    std::unordered_map<std::string, StreamDescription> _sub_streams;
    std::unordered_map<std::string, StreamDescription> _data_streams;
    // Every quality's id with the video and audio streams it carries.
    std::vector<std::pair<std::string, std::string>> _carried;
    // The streams written into the segment being cut.
    std::set<std::string> _in_segment;
    // The segments cut at their length or a cue without a stream of a quality, by quality
    // and stream.
    std::map<std::pair<std::string, std::string>, size_t> _lost;
    std::array<uint8_t, 16> iv{};
    details::SegmentEncryption _encryption;
    bool _has_subtitle = false;
    int _segment_count;
    std::string _service_name;
    std::string _service_provider;
    std::string _attributes;
    boost::intrusive_ptr<command::SubtitleStreamInfo const> _sub_stream;
    bool _in_cue = false;
    // The cut slice whose mark the next segment closed carries, as the segment that starts
    // at its cue: the first segment of a break, or the first after its return.
    SlicePtr _opening_cut;
    uint64_t _elapsed = 0;
    bool _wrote_segment = false;
    bool _end_reported = false;
    // Also the streams the qualities name that a slice lacks.
    details::MissingStreams _missing;
};

// Reads the base time as one unsigned decimal number of seconds from a file; 0 when the
// file cannot be read or does not start with a number.
class FileTsBaseProvider : public HlsWriter::TsBaseProvider {
public:
    explicit FileTsBaseProvider(std::string path) : _path(std::move(path)) {}
    uint32_t tsbase() override;

private:
    std::string _path;
};

}  // namespace zq::korvalis::tessaline
