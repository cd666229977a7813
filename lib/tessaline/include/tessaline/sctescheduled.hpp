// ScteScheduled: reports cues to a schedule server and emits the splice_inserts it or an operator asks for.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scte/splice_info_section.hpp"
#include "tessaline/command/cue.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/scheduleexchange.hpp"
#include "tessaline/schedulemark.hpp"
#include "tessaline/timereference.hpp"
#include "tessaline/heldmessages.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Places advertising marks with the help of an outside schedule server. An SCTE-35
// section arriving in a data packet, an SCTE-35 or DTMF cue, is reported to the server
// (a JSON request by HTTP POST, off the filter's thread); when the server answers with a
// mark, and for every mark an operator pushes with the HTTP command "insert", the filter
// emits a Scte35Cue holding a splice_insert section with the mark's time, break
// duration, blackout and mark flags and URLs. The same mark twice in a row is sent once.
// It announces its own "scte_35" data stream at start and passes TimeSync messages on,
// keeping from them the mapping between stream time and wall clock that tells the
// server when a trigger happened and places a pushed mark in stream time; a trigger that
// comes before them waits for them. Everything else ends here.
class ScteScheduled : public Filter,
                      public Handler<command::MediaPacket>,
                      public Handler<command::DataStreamInfo>,
                      public Handler<command::StartAll>,
                      public Handler<command::Cue>,
                      public Handler<command::TimeSync> {
public:
    static constexpr int sampling_period_ms = 60000;

    // url: the schedule server; channel: the name sent to it and accepted in "insert";
    // offset: milliseconds added to a trigger's wall clock and taken off a pushed time;
    // millisec: times go to and come from the server in milliseconds, else in seconds.
    ScteScheduled(std::string url, std::string channel, int offset, bool millisec);

    // POST <module>/insert: a mark pushed by an operator (runs on the event-loop thread).
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::DataStreamInfo* info) override;
    void handler(const command::StartAll* m) override;
    void handler(const command::Cue* cue) override;
    void handler(const command::TimeSync* sync) override;

private:
    using StreamPtr = boost::intrusive_ptr<const command::StreamInfo>;
    // Triggers (packets and cues) that come before the time reference or the filter's own
    // stream wait for both, up to a bound, and are then handled in order.
    bool can_place();
    bool swallows_channel() const;
    void hold(boost::intrusive_ptr<MessageBase const> m, char const* what);
    void place_held();

    // The three forms of a request: an SCTE-35 packet, a cue, a DTMF cue.
    enum class Form { packet, cue, dtmf };

    // A trigger reported to the server, kept until its answer comes back.
    struct Trigger {
        char const* source;  // for the log: "packet" or "cue"
        char const* word;    // a cue's trigger word, "scte-35" or "dtmf"; null for a packet
        scte_35::SpliceInfoSection section;
        command::timebase_type section_tb;  // of the section's times
        command::ts_type time;              // the trigger's stream time, counted in tb
        command::timebase_type tb;
        command::ts_type detect_ms;  // the wall clock sent, in milliseconds
        StreamPtr stream;            // the stream the mark goes out on
        bool at_splice_time;         // the mark's time is its splice time, else the trigger's
    };

    void save_timesync();
    void arm_sampling();
    std::string request_text(Form form, scte_35::SpliceInfoSection const& s, bool out, std::string const& code,
                             command::ts_type t_us) const;
    // Reports the trigger to the server; the answer comes back on the filter's thread.
    void request_splicedump(std::string request, Trigger trigger);
    void answer(Trigger& trigger, std::optional<std::string> const& body);
    // The cue of a mark about to be sent, the marking applied first; none for a repeat.
    boost::intrusive_ptr<command::Scte35Cue> make_mark(scte_35::SpliceInfoSection const& s,
                                                       command::timebase_type section_tb, StreamPtr const& stream,
                                                       command::ts_type time, schedulemark::Marking&& marking,
                                                       char const* source, char const* word);
    // True, and remembered, when the mark differs from the last one sent; under _mx.
    bool check_last_mark(uint32_t id, bool out_of_network);
    // The answer to an "insert" body: a status, its reason and a text saying what was
    // done or why it was refused.
    struct InsertAnswer {
        int status;
        char const* reason;
        std::string text;
    };
    InsertAnswer parse_json_request(std::string const& body);

    std::string const _scte_url;
    std::string const _channel;
    int32_t const _offset;
    bool const _millisec;

    scte_35::SpliceInfoSection _scte_in;     // the filter thread's: the section of the latest trigger
    scte_35::SpliceInfoSection _scte_out;    // the event-loop thread's: the section of the latest insert
    command::timebase_type _dtmf_tb{0, 1};   // time base of the DTMF detector's stream; 0 while unknown
    std::set<std::string> _told_other_data;  // data streams whose packets are no SCTE-35, told once each

    // Shared by the filter thread and the event-loop thread (insert) under _mx.
    std::mutex _mx;
    StreamPtr _scte_stream;
    TimeReference _clock;
    bool _blackout = false;
    bool _mark = false;
    // Pictures or sound reached it: said once, when what follows gets them from it alone.
    bool _told_sink = false;
    std::vector<std::string> _urls;
    std::optional<std::pair<uint32_t, bool>> _last_mark;  // (splice_event_id, out_of_network) last sent

    HeldMessages<MessageBase> _held;  // the filter thread's

    utility::TimerGuard _timesync_saver;
    ScheduleExchange _exchange;
};

}  // namespace zq::korvalis::tessaline
