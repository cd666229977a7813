// SyncGop: groups a channel's packets into GOP slices from one common key frame time to the next.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/rational.hpp>

#include "tessaline/command/cue.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/splicetiming.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// When a stream of SyncGop counts as missing, and on which clock.
struct StreamAbsence {
    std::chrono::steady_clock::duration after = std::chrono::seconds(3);
    // Only in a job fed by a live source: a file's branches come when they can.
    bool live_only = true;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Groups the packets of all streams of one channel into GOP slices: a slice runs from
// one time at which every video stream has a key frame to the next, holds every packet
// of every stream in between sorted by time, and leaves once every stream that takes
// part has delivered a packet past its end. Cues wait until a slice boundary meets
// their splice point and then travel inside that slice, marking it as a cut. The first
// slice also waits, for start_wait at most, until each input has described a stream: a
// branch slow to start (the sound of a live job that drops pictures at once) would
// otherwise find it gone without its stream. In a live job, a stream that takes part and
// has delivered nothing for Absence::after while the others came (a PID the source left
// out, a branch that stopped) is missing: told once, slices leave without it (cut at the
// sound's packets, a GOP's length apart, while no video comes) and it rejoins at its next
// packet, a video stream at its next key frame where a slice may start, told once more.
class SyncGop : public Filter,
                public Handler<command::MediaPacket>,
                public Handler<command::Cue>,
                public Handler<command::DataStreamInfo>,
                public Handler<command::StreamInfo>,
                public Handler<command::Channel>,
                public Handler<command::TimeSync>,
                public Handler<command::EndOfStream>,
                public Handler<command::Stop> {
public:
    using fullts_type = boost::rational<long>;
    // Stream name to whether it must have gone past a slice's end before the slice closes.
    using stream_map = std::unordered_map<std::string, bool>;

    static constexpr size_t queue_limit = 16384;
    static constexpr std::chrono::milliseconds batch_period{50};
    static constexpr std::chrono::milliseconds start_wait{5000};

    using Clock = std::chrono::steady_clock;
    using Absence = StreamAbsence;
    // A channel from which nothing came this long starts anew: its streams were all paused,
    // none is missing for it.
    static constexpr auto quiet_after = std::chrono::seconds(1);
    // How long a slice cut without video lasts when no slice came before it.
    static constexpr long lone_sound_slice_s = 2;

    SyncGop(bool cue_frame, std::vector<std::string> const& streams, SpliceHorizon horizon = {},
            std::chrono::milliseconds first_slice_wait = start_wait, Absence absence = {});

    using Filter::handler;
    void handler(command::DataStreamInfo const* si) override;
    void handler(command::StreamInfo const* si) override;
    void handler(command::EndOfStream const* eos) override;
    void handler(command::Channel const* channel) override;
    void handler(command::MediaPacket const* packet) override;
    void handler(command::Cue const* cue) override;
    void handler(command::TimeSync const* sync) override;
    void handler(command::Stop const* stop) override;
    void handler(command::StopAll const* stop) override;

private:
    struct CueMatch {
        boost::intrusive_ptr<command::Cue const> cue;
        bool out;
    };

    void queue_packet(fullts_type t, command::MediaPacket const* packet);
    void note_describer(command::StreamInfo const& si);
    // True while the first slice waits for an input that has described no stream yet.
    bool holds_first_slice() const;
    void arm_start_wait();
    // The first slice no longer waits; why says so when an input is still silent.
    void end_start_wait(char const* why);
    void reset_queue();
    bool check_if_all_exist(fullts_type t);
    bool check_if_all_later(fullts_type t) const;
    // Whether the stream has delivered a packet later than t.
    bool check_if_later(std::string const& name, fullts_type t) const;
    std::string why_held() const;
    void match_pending_keyframes();
    void sort_queue();
    void close_ready_slices();
    void close_final_slices();
    void end_of_last_stream();
    void end_channel(command::Stop const* stop);
    void close_gop();
    void match_cues(command::GopSlice& slice, fullts_type k0, fullts_type k1);
    void apply_carried_cue(command::GopSlice& slice);
    // False for a cue beyond the horizon, or a break start whose break the streams have
    // all passed; the WARNING says which.
    bool takes_cue(command::Cue const& cue, fullts_type c) const;
    void check_keyframes(command::GopSlice const& slice) const;

    bool watches_absence() const;
    // A packet of a stream that takes part came now; false when it is dropped: a video
    // stream back from missing waits for a key frame where a slice may start.
    bool note_arrival(std::string const& name, bool video, bool key, fullts_type t, Clock::time_point now);
    void rejoin(std::string const& name, fullts_type t, Clock::time_point now);
    // Streams that delivered nothing for the absence's span while others came become missing.
    void find_missing(Clock::time_point now);
    bool is_missing(std::string const& name) const { return _missing.contains(name); }
    void mark_missing(command::GopSlice& slice, fullts_type k1);
    // Whether video streams take part and none of them comes.
    bool video_missing() const;
    // While no video comes, boundaries at the sound's packets, a slice's length apart.
    void cut_without_video();

    std::vector<std::pair<fullts_type, boost::intrusive_ptr<command::MediaPacket const>>> _packet_queue;
    std::unordered_map<std::string, std::set<fullts_type>> _keyframes;
    std::vector<fullts_type> _keyframe_dts;
    std::set<std::pair<fullts_type, bool>> _cues;
    std::map<fullts_type, boost::intrusive_ptr<command::Cue const>> _cues_map;
    std::vector<fullts_type> _cue_keyframe_dts;
    std::unordered_map<std::string, fullts_type> _last_dts_by_stream;
    stream_map _streams;
    // The video and sound streams described so far, and how many slices have left: a stream
    // first described after slices left is told once.
    std::set<std::string> _described;
    size_t _slices_passed = 0;
    // The modules that described streams here, by the name of their stream (an encoder's
    // "<name>.data" companion is its own), and the first slice's wait for the rest.
    std::set<std::string> _describers;
    std::chrono::milliseconds _first_slice_wait;
    utility::TimerGuard _start_timer;
    bool _start_wait_armed = false;
    bool _start_wait_over = false;
    // The last stream ended while the first slice waited: the channel ends when it is over.
    bool _ended_in_start_wait = false;
    boost::intrusive_ptr<command::Channel const> _channel;
    bool _cue_frame;
    SpliceHorizon _horizon;
    // A cue matched to a slice that held no packets; the next slice carries it.
    std::optional<CueMatch> _carried_cue;
    // The end of the last stream already announced the end of the channel.
    bool _stop_sent = false;
    Absence _absence;
    // When each stream that takes part was described or last delivered, and since when the
    // channel has been coming (after it was quiet for quiet_after).
    std::unordered_map<std::string, Clock::time_point> _seen_at;
    std::optional<Clock::time_point> _last_arrival;
    Clock::time_point _coming_since{};
    // The missing streams, each with when it last delivered.
    std::map<std::string, Clock::time_point> _missing;
    // The streams back from missing, each with the time of its first packet back, until a
    // slice past it has closed.
    std::map<std::string, fullts_type> _back_at;
    // The length of the last slice closed.
    std::optional<fullts_type> _last_span;
    // A message reaches a filter once, through the first input that passes it: a Stop
    // that comes while streams of other inputs are open (a slower branch, such as an
    // encoder beside a copied stream) waits for their end, or for the job's StopAll,
    // which every input passes.
    boost::intrusive_ptr<command::Stop const> _held_stop;
};

}  // namespace zq::korvalis::tessaline
