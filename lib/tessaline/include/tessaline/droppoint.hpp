// DropPoint: where what a live source sends beyond the job's pace is dropped, in whole GOPs, in front of its decoders.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/weak_ptr.hpp>

namespace zq::korvalis::tessaline {

class Filter;
class MessageBase;
namespace command {
class StreamInfo;
}

// A live source sends at its own pace, whatever the job's. When the job falls behind,
// what it cannot take waits in front of its decoders and in the queues after them (raw
// pictures fill a queue's bytes with seconds of them). So the decoders that a live source
// feeds share one drop point at their doors. Each measures how far behind real time the
// channel is at its door: on the wall clock, how much later than its time says it takes
// each packet, against the most punctual one it took since its measure was last based,
// and adds what a picture it gives now would wait after it (at each module, all that is
// queued or in hand up to it, at the pace it has had of late, counted in the units that
// module takes: a GOP's packets are one slice). The measure is based afresh where the lateness is the
// source's doing rather than the job's: after the source paused (the decoder waited for
// it with nothing queued for pause_limit), at a step back of the timeline (a loop, a
// return with its clock back) and when the decoder opens anew (a new stream, a codec
// change); what FFmpeg hands at once after it probed a source is taken earlier and
// earlier by its time, and measures from its last. Once the channel (its most behind
// decoder) has been more than behind_limit behind for sustained, the video GOP that
// starts at the next key frame a decoder takes is dropped whole, up to the next key
// frame, with the sound of the same span that comes once the video is decided there, and so on until it is back within
// catch_up of the limit, so the decoders start again cleanly and the channel stays on the air at real time; each GOP
// dropped is told (at most one line a second, with a count). Dropping at the door cannot shorten what already waits
// after it: once the door is back within catch_up of the limit and that wait did not fall over a GOP dropped, dropping
// stops, and until that wait falls within catch_up of the limit again only what it grows beyond it counts towards
// dropping anew. What a source delivers later than its timestamps (a link short of
// bandwidth, a sender falling behind) is its own doing, which dropping cannot catch up
// with: the lateness a decoder's measure gains at a packet it took at once, after it
// waited with nothing queued, is the source's, and only the rest counts towards dropping.
// While the source is more than behind_limit late it says so, at most every
// source_report_interval, and once when it is on time again. At most every
// report_interval, while it is behind, the source says how
// far behind real time the output is at worst (what the door and the modules after it
// hold, the span dropped since the last GOP kept, in which no new output comes, and the GOP
// kept before, which waits after the encoders for the next key frame kept) and
// which module is slowest: the one whose handlers were busy the largest part of the time,
// leaving out what they waited for slower modules. Once it keeps up again (a report's span
// without a GOP dropped, nor more lateness of its own than behind_limit), it says so once.
class DropPoint {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto behind_limit = std::chrono::seconds(4);
    static constexpr auto sustained = std::chrono::seconds(2);
    // How far within behind_limit a channel that drops gets back before it stops.
    static constexpr auto catch_up = std::chrono::seconds(1);
    static constexpr auto report_interval = std::chrono::seconds(10);
    static constexpr auto source_report_interval = std::chrono::seconds(60);
    // A filter that waited this long with nothing queued found the source paused.
    static constexpr auto pause_limit = std::chrono::seconds(1);

    // Whether the URL names a source that sends at its own pace: UDP, RTP, SRT, RIST or TCP.
    static bool live(std::string const& url);

    // For a live source, once its graph is joined: the job counts as fed by a live source,
    // and the decoders the source feeds (found by following its outputs) get one drop
    // point, which is returned. A source that feeds no decoder gets none.
    static std::shared_ptr<DropPoint> place(Filter& source);

    DropPoint(std::string source, std::vector<boost::weak_ptr<Filter>> watched);
    DropPoint(DropPoint const&) = delete;
    DropPoint& operator=(DropPoint const&) = delete;
    // Tells what was dropped in all, once: the source does when it goes, since a decoder
    // the stop cut off never lets its drop point go.
    ~DropPoint();
    void tell_totals();

    // On a decoder's thread, before it handles a message, now, after it waited idle with
    // nothing queued that long: false when the message is dropped.
    bool take(MessageBase const& m, Filter const& filter, Clock::duration idle, Clock::time_point now);
    // The same, given what a picture the decoder passes on now would wait after it.
    bool take(MessageBase const& m, Filter const& filter, Clock::duration idle, Clock::duration after,
              Clock::time_point now);

private:
    // One stream at one decoder.
    struct Lane {
        // The least of wall clock minus time since the measure was based, in seconds.
        std::optional<double> base;
        std::optional<double> last_time;
        Clock::time_point last_taken;
        // How far behind real time the last packet was taken, and what a picture it gives
        // would then wait after the decoder.
        Clock::duration behind{};
        Clock::duration after{};
        // The part of behind that the source delivered late, gained at packets taken at once.
        Clock::duration source_late{};
        bool dropping = false;
        // Whether the measure was based afresh at the last packet.
        bool based_afresh = false;
    };

    void measure(Lane& lane, double time, Clock::time_point now, Clock::duration idle);
    // Whether to drop; deciding at a key frame of the leading video, at its time if known.
    bool channel_behind(Clock::time_point now, bool deciding, std::optional<double> time);
    bool take_video(Lane& lane, std::string const& stream, bool key, std::optional<double> time, double picture_s,
                    Clock::time_point now);
    static double picture_seconds(command::StreamInfo const& stream);
    bool take_sound(Lane& lane, std::optional<double> time, Clock::time_point now);

    void report(Clock::time_point now);
    // At most every source_report_interval while the source is late, and once when it is on time again.
    void report_source(Clock::time_point now);
    // The watched module busy the largest part of the time since the last report, and that part.
    std::pair<std::string, double> slowest(Clock::time_point now);

    std::string const _source;
    std::vector<boost::weak_ptr<Filter>> const _watched;
    std::mutex _mx;
    std::map<std::pair<Filter const*, std::string>, Lane> _lanes;
    // How far behind the channel's output was at the last packet, and how far by the job's
    // own doing (the source's lateness left out), which counts towards dropping.
    Clock::duration _behind{};
    Clock::duration _job_behind{};
    // Since when the job's own lateness has been more than behind_limit.
    std::optional<Clock::time_point> _over_since;
    bool _catching_up = false;
    // The wait after the door at the last GOP dropped while catching up, and its time; the part of that
    // wait that dropping was found not to shorten.
    struct AtDrop {
        Clock::duration after;
        std::optional<double> time;
    };
    std::optional<AtDrop> _last_drop;
    std::optional<Clock::duration> _after_floor;
    // The first video stream taken leads: the sound follows its GOPs.
    std::optional<std::string> _leading;
    // The span of the leading video dropped now (from its start), and the last ones that ended.
    std::optional<double> _dropping_from;
    // How far the leading video is decided on: the end of its last picture, or of the GOP
    // it drops, as long as the one before; and its last key frame.
    std::optional<double> _decided_to;
    std::optional<double> _dropped_gop_end;
    std::optional<double> _last_key;
    // Where the output ends until the next key frame kept of the leading video is through
    // the encoders: at the last one kept, as the slice it closed lasts up to it.
    std::optional<double> _output_to;
    std::deque<std::pair<double, double>> _dropped_spans;
    static constexpr size_t spans_kept = 32;
    struct Dropped {
        uint64_t gops = 0;
        uint64_t video_packets = 0;
        uint64_t sound_packets = 0;
    } _dropped;
    // The most behind real time the output was since the last report, and since the start.
    Clock::duration _worst_behind{};
    Clock::duration _worst_ever{};
    // The same of the output's age, counting what waits after the encoders for the next key
    // frame kept: it is told, but is no reason to drop nor to say the channel is behind, as
    // a punctual channel's output is a GOP old.
    Clock::duration _worst_output{};
    Clock::duration _worst_output_ever{};
    // The job's own lateness that counted towards dropping, at worst since the last report.
    Clock::duration _worst_counted{};
    // The source's lateness told: when it may be told next, and whether it was.
    Clock::time_point _next_source_report{};
    bool _said_source_late = false;
    // Reports: when the next is due, when the last was, the GOPs dropped then, whether the
    // source was said to be behind, and the busy time of each watched module then.
    Clock::time_point _next_report;
    Clock::time_point _last_report;
    uint64_t _reported_gops = 0;
    bool _said_behind = false;
    bool _told_totals = false;
    std::vector<std::chrono::nanoseconds> _busy_at_report;
};

}  // namespace zq::korvalis::tessaline
