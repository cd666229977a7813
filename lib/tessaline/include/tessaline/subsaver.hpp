// HlsSubSaver: writes the WebVTT subtitle renditions of an HLS output, cut at slice boundaries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/channel.hpp"
#include "tessaline/command/cue.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/docrootfaults.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/rational.hpp"
#include "tessaline/subsavercontext.hpp"

namespace zq::korvalis::tessaline {

// Writes the WebVTT subtitle renditions of an HLS output: the subtitles of every WebVTT
// stream, carried in GOP slices, are cut into segments of their own at slice boundaries
// (a minimum duration, and optionally the cues' cut slices), each written as one file
// per rendition and announced by a SegmentWritten. Subtitles are cut at out-of-network
// periods of the cue table. The segmenting strategy is chosen by two keys:
// "dont_overlap" (a subtitle is written when the next one arrives, clipped to the
// segment) and "buffer_gops" (slices are held back until 1.5 segments are held). A
// full, read-only or failing disk costs the files it refuses, not the job. When the
// job's sources have ended, the segment in progress, with every slice still held and the
// last subtitle of each stream, is written as the last; a job stopped by a signal or a
// command leaves it, as the playlists stay open then. A configured stream that has not
// come is told at most once a second while slices come, and fails the job at its end.
class HlsSubSaver : public Filter,
                    public Handler<command::StartAll>,
                    public Handler<command::Channel>,
                    public Handler<command::StreamInfo>,
                    public Handler<command::SubtitleStreamInfo>,
                    public Handler<command::Cue>,
                    public Handler<command::GopSlice> {
public:
    // One configured rendition.
    struct RenditionDescription {
        RenditionDescription(std::string stream, std::string id, std::string name, std::string language, bool def,
                             bool autoselect, bool forced);

        // The body of the rendition's "#EXT-X-MEDIA:" tag, values placed as written.
        std::string attr_string() const;

        std::string _stream;
        std::string _id;
        std::string _name;
        std::string _language;
        bool _def;
        bool _autoselect;
        bool _forced;
    };

    struct StreamDescription {
        boost::intrusive_ptr<command::SubtitleStreamInfo const> _stream;
        std::optional<RenditionDescription> _attributes;
        std::unique_ptr<details::SubSaverContext> _saver;
        command::ts_type _segment_start_ts;
        boost::intrusive_ptr<command::MediaPacket const> _prev_pkt;
        // Segments of the rendition were lost since its last file.
        bool _after_gap = false;
    };

    HlsSubSaver(std::string docroot, uid_t uid, gid_t gid, int32_t segment_count, bool save_sequence,
                double min_segment_duration, bool dont_overlap, std::vector<RenditionDescription> const& renditions,
                bool cut_subs, bool buffer_gop);
    ~HlsSubSaver() override;

    using Filter::handler;
    void handler(command::StartAll const* s) override;
    void handler(command::Channel const* c) override;
    void handler(command::GopSlice const* s) override;
    void handler(command::Cue const* c) override;
    void handler(command::StreamInfo const* s) override;
    void handler(command::SubtitleStreamInfo const* s) override;
    void handler(command::StopAll const* s) override;
    // GET .../docroot answers the root in force; with "set" the root changes later, on
    // the filter's thread.
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

    // On the filter's thread; the new root is also saved as "docroot" in the module's
    // configuration.
    void setroot(std::string const& newroot);

private:
    using SlicePtr = boost::intrusive_ptr<command::GopSlice const>;
    using PacketPtr = boost::intrusive_ptr<command::MediaPacket const>;
    using Seconds = boost::rational<long>;

    // Segmenting strategies: without overlap a subtitle is written when the next one of
    // its stream comes (the previous-packet rule); with overlap at once with its own span.
    void handle_without_overlap(command::GopSlice const* s);
    void handle_without_overlap_buffer(command::GopSlice const* s);
    void handle_with_overlap(command::GopSlice const* s);
    void handle_with_overlap_buffer(command::GopSlice const* s);

    // Ends the current segment of every rendition: files and messages.
    void write_segment();
    // The sources have ended: the segment in progress is the last, with the slices held
    // and each stream's last subtitle.
    void end_presentation();
    // The configured renditions whose stream has not been described, by name; a stream
    // refused for its codec is not among them.
    details::MissingStreams::Names missing_streams() const;
    void report_end();
    void write_rendition(std::string const& key, StreamDescription& entry, int64_t segtime_ms,
                         std::filesystem::path const& root, std::filesystem::path const& relative);

    void write_packets(command::GopSlice const* s);
    void remove_late_subtitles(long t);
    void remove_outdated_cues(command::GopSlice const* s);

    // Building blocks of the strategies.
    template <class F>
    void for_each_subtitle(command::GopSlice const* s, F&& f);
    // Writes the stream's previous subtitle, clipped to the segment and ending by p,
    // when write is set; p becomes the previous one.
    void previous_packet_rule(StreamDescription& entry, PacketPtr const& p, bool write);
    void previous_packet_rule(command::GopSlice const* s);
    // Writes every stream's previous subtitle up to end_us, the end of the segment.
    void closing_write(long end_us);
    bool has_previous() const;
    void write_own_span(details::SubSaverContext& saver, PacketPtr const& p);
    // Writes the slice's subtitles with their own spans and keeps them pending.
    void own_span_write(command::GopSlice const* s);
    void start_segment(long t, Seconds const& x);
    void start_segment_with_overlap(long t, Seconds const& x);
    void move_to_segment(command::GopSlice const* s);
    // The buffered strategies' segment starts with the oldest held slice, or with s
    // when none is held.
    command::GopSlice const* oldest_held(command::GopSlice const* s) const;
    void hold(command::GopSlice const* s);
    // Takes every held slice out of the buffer, oldest first.
    template <class F>
    void drain_buffer(F&& f);
    long drain_to_minimum();
    bool buffer_short() const;
    void log_cut(command::GopSlice const* s) const;
    void log_segment_duration() const;
    bool is_cut(command::GopSlice const* s) const { return _cut_subs && s->_cut; }
    bool is_out_cut(command::GopSlice const* s) const { return is_cut(s) && s->_out_of_network; }
    bool is_in_cut(command::GopSlice const* s) const { return is_cut(s) && !s->_out_of_network; }
    std::string docroot() const;

    boost::intrusive_ptr<command::Channel const> _channel;
    double _min_segment_duration;
    // Written by setroot on the filter's thread, read by on_http on the event-loop
    // thread: guarded by _docroot_mx.
    std::string _docroot;
    mutable std::mutex _docroot_mx;
    uid_t _uid;
    gid_t _gid;
    std::unordered_map<std::string, StreamDescription> _streams;
    bool _dont_overlap;
    bool _legacy_mode;
    bool _start_blackout = false;
    bool _cut_subs;
    int32_t _segment_count;
    bool _save_sequence;
    bool _buffer_gop;
    details::CueTable _cues;
    Seconds _segment_start_ts_s{0};
    // Exact sums of slice durations, in seconds.
    Seconds _current_segment_duration{0};
    Seconds _current_buffer_duration{0};
    bool _discontinuity = false;
    std::deque<SlicePtr> _buffer_gops;
    // The end of the latest slice, in microseconds: the end of the presentation once the
    // sources have ended.
    long _last_slice_end = 0;
    // The files a full, read-only or failing disk refused.
    DocrootFaults _faults;
    details::MissingStreams _missing;
    // Configured streams refused for their codec.
    std::set<std::string> _refused;
    bool _end_reported = false;
};

// The end of a slice in microseconds: its first timed packet's time plus its duration.
long get_slice_end(command::GopSlice const* s);

}  // namespace zq::korvalis::tessaline
