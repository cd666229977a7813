// DropPoint: where what a live source sends beyond the job's pace is dropped, in whole GOPs, in front of its decoders.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace zq::korvalis::tessaline {

class Filter;
class MessageBase;
namespace command {
class MediaPacket;
}

// A live source sends at its own pace, whatever the job's. When the job falls behind, the
// packets wait in front of its decoders: every later module holds only a few pictures. So
// the decoders that a live source feeds share one drop point at their doors, which
// measures how long the oldest packet there has waited, and how late by their times the
// packets come. Past behind_limit, the video GOP
// that starts at the next key frame is dropped whole, up to the next key frame, with the
// sound of the same span, so the decoders start again cleanly and the channel stays on
// the air at real time; a GOP that waited past behind_limit when its key frame is to be
// decoded goes too; each GOP dropped is told (at most one line a second, with a
// count). At most every report_interval, while it is behind, the source says how far
// behind the channel is and which module is slowest: the one whose handlers were busy the
// largest part of the time, leaving out what they waited for slower modules.
class DropPoint {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto behind_limit = std::chrono::seconds(4);

    static constexpr auto report_interval = std::chrono::seconds(10);

    // Whether the URL names a source that sends at its own pace: UDP, RTP, SRT, RIST or TCP.
    static bool live(std::string const& url);

    // For a live source, once its graph is joined: the job counts as fed by a live source,
    // and the decoders the source feeds (found by following its outputs) get one drop
    // point. A source that feeds no decoder gets none.
    static void place(Filter& source);

    DropPoint(std::string source, std::vector<boost::weak_ptr<Filter>> decoders,
              std::vector<boost::weak_ptr<Filter>> watched);
    DropPoint(DropPoint const&) = delete;
    DropPoint& operator=(DropPoint const&) = delete;
    // Tells what was dropped in all.
    ~DropPoint();

    // On the sender's thread, for every message given to a decoder: false when the message
    // is dropped. A message that several decoders are given is decided once.
    bool admit(MessageBase const& m);

    // On the decoder's thread, before it handles a message that came at came: false when
    // the message is dropped after all.
    bool still_wanted(MessageBase const& m, Clock::time_point came, Filter const& decoder);

    // What has been dropped since the start.
    struct Dropped {
        uint64_t gops = 0;
        uint64_t video_packets = 0;
        uint64_t sound_packets = 0;
    };
    Dropped dropped() const;

private:
    // The longest that a packet now waits at a decoder's door.
    Clock::duration behind(Clock::time_point now) const;
    bool decide(command::MediaPacket const& p, Clock::time_point now);
    bool decide_video(std::string const& stream, bool key, std::optional<double> time, Clock::time_point now);
    bool decide_sound(std::optional<double> time, Clock::time_point now);

    void note_arrival(double time, Clock::time_point now);
    Clock::duration late_now(double time, Clock::time_point now) const;
    void report(Clock::time_point now);
    // The watched module busy the largest part of the time since the last report, and that part.
    std::pair<std::string, double> slowest(Clock::time_point now);

    std::string const _source;
    std::vector<boost::weak_ptr<Filter>> const _decoders;
    std::vector<boost::weak_ptr<Filter>> const _watched;
    mutable std::mutex _mx;
    // The latest decisions, by message: several decoders are given the same message.
    static constexpr size_t remembered = 16;
    std::vector<std::pair<boost::intrusive_ptr<const MessageBase>, bool>> _decided;
    size_t _next_decided = 0;
    // Whether each video stream, by name, drops its current GOP.
    std::map<std::string, bool> _video_dropping;
    // The first video stream given leads: the sound follows its GOPs.
    std::optional<std::string> _leading;
    // The span of the leading video dropped now (from its start), and the last one that ended.
    std::optional<double> _dropping_from;
    std::optional<std::pair<double, double>> _last_dropped;
    Dropped _dropped;
    // Arrivals at the doors: when the last came, the least of their arrival minus their
    // time since the source last paused, and how much later than that the last came.
    static constexpr auto pause_limit = std::chrono::seconds(1);
    static constexpr double drift_allowed = 0.01;
    std::optional<Clock::time_point> _last_arrival;
    std::optional<double> _earliest_offset;
    Clock::duration _arrival_late{};
    // Whether each decoder drops the leading video's GOP it is at, which waited too long.
    std::map<Filter const*, bool> _stale_dropping;
    // The longest wait at a decision since the last report.
    Clock::duration _worst_behind{};
    // Reports: when the next is due, when the last was, the GOPs dropped then, whether the
    // source was said to be behind, and the busy time of each watched module then.
    Clock::time_point _next_report;
    Clock::time_point _last_report;
    uint64_t _reported_gops = 0;
    bool _said_behind = false;
    std::vector<std::chrono::nanoseconds> _busy_at_report;
};

}  // namespace zq::korvalis::tessaline
