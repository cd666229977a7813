// CueBlackout: the blackout opened by an out cue and closed by the in cue, kept across restarts in a cue file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scte/splice_info_section.hpp"
#include "tessaline/blackout.hpp"
#include "tessaline/json_wrapper.hpp"
#include "tessaline/splicetiming.hpp"
#include "tessaline/heldmessages.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

namespace details {
// The sign of ts1 - ts2, ts2 rescaled into tb1.
int compare_ts(int64_t ts1, command::timebase_type tb1, int64_t ts2, command::timebase_type tb2);
}  // namespace details

// The blackout driven by advertising cues: an out cue opens a blackout, the next in cue
// (or, failing one, the maximum duration) closes it. Cues are kept in stream time
// (microseconds, "cue time") and stored in wall-clock time in the module's cue file, so
// that a restarted job blacks out the rest of a break that was running and, with
// extended cues, sends the marks of those cues downstream again.
//
// Threads: the cue maps, the per-stream bookkeeping and the cue file belong to the
// filter thread; timers and HTTP commands hand their work to it (Filter::schedule).
class CueBlackout : public BlackOut,
                    public Handler<command::Cue>,
                    public Handler<command::Channel>,
                    public Handler<command::DataStreamInfo> {
public:
    struct ExtendedCue {
        uint32_t _id = 0;
        bool _out_of_network = false;
        std::vector<std::string> _urls;
        bool _should_blackout = true;
        bool _should_playlist = true;
        std::string _mark;  // the SCTE-35 section, base64
    };

    struct Settings {
        PlugSettings plug{};
        state initial = DEFAULT;
        int32_t max_blackout_duration = 600;  // seconds
        bool extended_cues = false;
        bool plug_change = false;
        // Where the cue file "<module>.cues.json" is kept.
        std::string cues_dir = ".";
        SpliceHorizon horizon{};
    };

    explicit CueBlackout(Settings settings);

    // "start_blackout"/"on", "stop_blackout"/"off", "status" and "state"; the rest goes
    // to the base.
    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using BlackOut::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::Channel* c) override;
    void handler(const command::Cue* cue) override;
    void handler(const command::DataStreamInfo* si) override;

private:
    struct StreamPosition {
        command::ts_type dts;
        command::timebase_type tb;
    };
    using Cues = std::map<int64_t, ExtendedCue>;

    // The media path.
    void store_stream(boost::intrusive_ptr<const command::StreamInfo> const& si);
    void get_realtime_offset(const command::MediaPacket* pkt);
    bool should_blackout(const command::MediaPacket* pkt) const;
    void follow_edge(const command::MediaPacket* pkt, std::optional<int64_t> ts);
    void dynamic_plug_handler(const command::MediaPacket* pkt, std::optional<int64_t> ts);
    void learn_media(const command::MediaPacket* pkt);
    void open_cue_plug();
    std::optional<int64_t> get_min_ts() const;

    // The cue store.
    void hold_cue(const command::Cue* cue);
    // False for a splice time beyond the horizon, or one whose break is over and that
    // has no running break to end; the WARNING says which.
    bool takes_splice(const command::Cue& cue, scte_35::SpliceInfoSection const& section) const;
    void add_cue(int64_t ts, ExtendedCue cue);
    void add_closing_cue(int64_t ts);
    void store_cues(std::vector<std::pair<int64_t, ExtendedCue>> const& cues);
    Cues read_stored_cues(char const* failure_text);
    // Prunes what has passed and writes the rest.
    void write_stored_cues(Cues& stored);
    // The wall clock runs on from the first packet as if the streams came in real time; a
    // break entered before the clock reached its start (a stream read ahead, or a first
    // packet that came late) is stored as begun now, so that a job started again finds it
    // running.
    void store_as_begun(int64_t cue_time);
    void log_cue(int64_t time, bool out) const;
    bool is_outdated(int64_t ts) const;
    void remove_outdated_cues();

    // Restart recovery.
    void restore_cues(int64_t now);
    void send_restored_marks();
    void replay_marked(int64_t time, ExtendedCue const& cue);
    // A break that began before the restart and still runs is joined where the streams are.
    void replay_running(Cues::const_iterator out);
    std::optional<int64_t> running_end(Cues::const_iterator out, int64_t position) const;
    // False when the section cannot be re-stamped.
    bool send_replayed(scte_35::SpliceInfoSection const& section, int64_t time, uint64_t duration_90k,
                       ExtendedCue const& cue, char const* text);

    // Arms the closing cue at cue time ts after ms milliseconds; nothing cancels it.
    void arm_closing_cue(std::optional<int64_t> ts, int ms = 0);
    void manual_cue(bool out);
    // Takes the cue out of the map and the cue file; by_out names the command that undid it.
    void cancel_cue(Cues::iterator cue, bool by_out);
    // Wall-clock time minus cue time; needs the realtime offset.
    int64_t clock_shift() const;

    std::unique_ptr<JsonWrapper> _cues_json;
    // Cues that came before any audio or video packet: nothing yet says where the streams are.
    HeldMessages<command::Cue> _held_cues;
    // Cues added before the realtime offset was known, stored once it is.
    std::vector<std::pair<int64_t, ExtendedCue>> _unstored;
    std::optional<int64_t> _realtime_offset;
    // The latest packet's decision; read by the HTTP reports.
    std::atomic<bool> _do_blackout{false};
    std::unordered_map<std::string, boost::intrusive_ptr<const command::StreamInfo>> _streams_by_name;
    std::unordered_map<std::string, StreamPosition> _last_ts_by_stream;
    std::unordered_map<std::string, bool> _state_by_stream;
    boost::intrusive_ptr<const command::Channel> _channel;
    int32_t const _max_blackout_duration;
    utility::TimerGuard _guard;
    // The end a restored break had before the restart (cue time): streams entering it do
    // not push the end later.
    std::optional<int64_t> _restored_end;
    // Counts the arming of _guard, so a closing cue already handed to the filter thread
    // when the timer was re-armed or cancelled is not added.
    uint64_t _guard_generation = 0;
    utility::TimerGuard _restore_marks_timer;
    bool const _ex_cues;
    std::string const _cues_dir;
    SpliceHorizon const _horizon;
    boost::intrusive_ptr<const command::StreamInfo> _cue_stream;
    Cues _cues;
    std::map<int64_t, uint32_t> _passed_cues;
};

namespace details {
// The cues of a cue store's "cues" list by wall-clock time, the first of a time kept. An
// entry that lacks a member or does not convert is skipped and counted.
struct StoredCues {
    std::map<int64_t, CueBlackout::ExtendedCue> cues;
    size_t skipped = 0;
    std::string first_failure;
};
StoredCues read_stored_cues(boost::property_tree::ptree const& list, bool extended);
}  // namespace details

}  // namespace zq::korvalis::tessaline
