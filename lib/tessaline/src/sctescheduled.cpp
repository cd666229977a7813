// ScteScheduled: reports cues to a schedule server and emits the splice_inserts it or an operator asks for.
#include "tessaline/sctescheduled.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "tessaline/command/channel.hpp"
#include "tessaline/schedulemark.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Turns SCTE-35 packets, SCTE-35 cues and DTMF cues into JSON requests to a schedule server, and
// sends Scte35Cue marks downstream when the answers call for them. A trigger needs both a ready
// clock and an SCTE-35 stream, so one that comes earlier is held and replayed through its own
// handler once both are there. The server's reply travels from the exchange's thread through the
// event loop back to the filter, where answer() builds the mark. An HTTP POST takes a shorter
// path: parse_json_request() builds the mark without asking the server. Both paths end in
// make_mark(), which refuses a repeat of the last mark; _mx guards the clock, the stream and the
// mark state they share.
utility::logger::category log_sctescheduled("scte_scheduled");
using namespace utility::logger;
using tsconvert::rescale;

// Triggers held before the time reference: a job whose cues come this many times before
// its first TimeSync sends no media to place them in.
using namespace schedulemark;

// The event id of a mark whose maker gave none.
constexpr uint32_t default_event_id = 0x4000030A;

// The local time of a wall clock in microseconds, with milliseconds when asked.
std::string time_text(command::ts_type t_us, bool millisec) {
    std::string text = ext::date::dateformat("%Y.%m.%d %H:%M:%S", static_cast<time_t>(t_us / 1000000));
    if (millisec) {
        char fraction[8];
        // The remainder of a time before 1970 is negative, and llabs keeps a minus sign out of the
        // fraction. For t_us = 1700000000123456 the milliseconds are 1700000000123, the remainder
        // is 123 and the text gains ".123"; three digits, the dot and the terminator fit the
        // buffer.
        std::snprintf(fraction, sizeof fraction, ".%03lld", std::llabs(static_cast<long long>(t_us / 1000 % 1000)));
        text += fraction;
    }
    return text;
}

// The splice_insert a DTMF cue stands for: a program splice at the cue's time.
scte_35::SpliceInfoSection dtmf_section(command::Cue const& cue, command::timebase_type dtmf_tb,
                                        command::timebase_type section_tb) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_cw_index(0xFF);
    s.set_tier(0xFFF);
    s.set_splice_command_type(scte_35::SPLICE_INSERT);
    auto& insert = s.splice_insert();
    insert.set_splice_event_id(default_event_id);
    insert.set_program_splice_flag(true);
    s.set_time_specified_flag(true);
    // The cue counts in the detector's time base but the section is written in that of the SCTE-35
    // stream: a cue at 16000 in units of 1/8000 s lies at 2 s, which is 180000 in units of 1/90000
    // s. The duration below is converted the same way.
    auto const pts = rescale(cue.time(), dtmf_tb, section_tb);
    log(log_sctescheduled, VERBOSE, "DtmfCue time: ", cue.time(), ", set pts: ", pts);
    s.set_pts(static_cast<uint64_t>(pts));
    insert.set_out_of_network_indicator(cue.out());
    insert.set_duration_flag(true);
    s.set_break_duration(static_cast<uint64_t>(rescale(cue.duration(), dtmf_tb, section_tb)));
    return s;
}

}  // namespace

// The exchange is built from the member _scte_url because the parameter url has already been moved
// from. Members are initialised in the order of their declaration, so _scte_url must stay declared
// before _exchange.
ScteScheduled::ScteScheduled(std::string url, std::string channel, int offset, bool millisec)
    : _scte_url(std::move(url)),
      _channel(std::move(channel)),
      _offset(offset),
      _millisec(millisec),
      _exchange(_scte_url) {
    watch_placement("TimeSync messages with a time base, which an AudioResampler before it passes on",
                    [](const MessageBase& m) {
                        auto const* sync = dynamic_cast<const command::TimeSync*>(&m);
                        return sync && sync->timebase();
                    });
}

// Gives the module an SCTE-35 stream of its own, so that marks can be made even if none arrives
// from upstream. The stream is announced downstream before held triggers are replayed, so it is
// known there before a mark refers to it.
void ScteScheduled::handler(const command::StartAll* m) {
    log(log_sctescheduled, DEBUG, *m);
    log(log_sctescheduled, NOTICE, "Creating DataStreamInfo for scte-35");
    boost::intrusive_ptr<const command::Channel> channel(new command::ChannelImpl(_channel));
    log(log_sctescheduled, DEBUG, "Create channel ", *channel);
    auto stream = scte35::new_stream(channel, "data");
    {
        // The lock ends with this block because place_held() goes through can_place(), which takes
        // _mx itself, and because nothing downstream should run while it is held.
        std::lock_guard lock(_mx);
        _scte_stream = stream;
    }
    pass_command(stream);
    place_held();
}

// An incoming SCTE-35 stream replaces the one made at StartAll, and later requests and marks use
// its time base. Other data streams are not passed on; from one named after the DTMF detector the
// time base is kept, which the cue handler then prefers to that of the cue's own stream.
void ScteScheduled::handler(const command::DataStreamInfo* info) {
    log(log_sctescheduled, VERBOSE, "Found data ", *info);
    if (info->codec() == "scte_35") {
        log(log_sctescheduled, NOTICE, "Resetting scte-35 data ", *info);
        {
            std::lock_guard lock(_mx);
            _scte_stream = info;
        }
        pass_command(info);
        place_held();
        return;
    }
    if (info->name().starts_with("DtmfDetector"))
        _dtmf_tb = info->tb();
    log(log_sctescheduled, NOTICE, "Not scte ", *info);
}

// Feeds the clock that ties stream time to wall time. The sync goes downstream ahead of the held
// triggers it may release.
void ScteScheduled::handler(const command::TimeSync* sync) {
    log(log_sctescheduled, DEBUG, *sync);
    bool first;
    {
        std::lock_guard lock(_mx);
        first = _clock.update(*sync, now_time_us());
    }
    // The sampling timer is armed here when update() reports the first sync; after that
    // save_timesync() keeps it going by arming it again itself.
    if (first)
        arm_sampling();
    pass_command(sync);
    place_held();
}

// In a side branch what comes after it is fed from the main line as well; a module fed by
// it alone gets no pictures or sound at all.
bool ScteScheduled::swallows_channel() const {
    auto const next = outputs();
    return std::any_of(next.begin(), next.end(), [](boost::shared_ptr<FilterBase> const& n) {
        auto const* filter = dynamic_cast<Filter const*>(n.get());
        return filter && filter->inputs() <= 1;
    });
}

// Both halves are needed: the clock turns a trigger's time into wall time, and the stream supplies
// the time base of the section. The handlers rely on this check when they later read
// _scte_stream->tb() without testing for null.
bool ScteScheduled::can_place() {
    std::lock_guard lock(_mx);
    return _clock.ready() && _scte_stream;
}

// The store has a fixed capacity, and when it is full the earliest trigger makes room for the new
// one and is named in the log. The notice that holding has begun is logged just for the first
// message put into an empty store.
void ScteScheduled::hold(boost::intrusive_ptr<MessageBase const> m, char const* what) {
    if (_held.empty())
        log(log_sctescheduled, INFO, what, " before a TimeSync with a time base held until one comes");
    if (auto const dropped = _held.hold(std::move(m)))
        log(log_sctescheduled, WARNING, _held.capacity,
            " triggers held before a TimeSync with a time base, the earliest dropped: ", *dropped);
}

// Replays the held triggers through their ordinary handlers, so they get the same checks and
// requests as fresh ones. Without the can_place() test up front the handlers would merely hold
// them again.
void ScteScheduled::place_held() {
    if (_held.empty() || !can_place())
        return;
    for (auto const& m : _held.take()) {
        if (auto const* cue = dynamic_cast<command::Cue const*>(m.get()))
            handler(cue);
        else if (auto const* pkt = dynamic_cast<command::MediaPacket const*>(m.get()))
            handler(pkt);
    }
}

// The timer callback does no work itself but queues save_timesync() on the filter. The timer is
// given a weak pointer, so a pending one does not keep the filter alive.
void ScteScheduled::arm_sampling() {
    boost::weak_ptr<ScteScheduled> weak = self<ScteScheduled>();
    _timesync_saver.reset(
        weak, [this] { schedule([this] { save_timesync(); }); }, sampling_period_ms);
}

void ScteScheduled::save_timesync() {
    {
        std::lock_guard lock(_mx);
        _clock.sample(now_time_us());
    }
    arm_sampling();
}

// Sorts out what is no usable trigger before anything is held, so that pictures, sound, foreign
// data and undated packets take no room from real triggers. What remains is decoded, dated on the
// wall clock and sent to the schedule server.
void ScteScheduled::handler(const command::MediaPacket* pkt) {
    log(log_sctescheduled, DEBUG, "mediapacket:", *pkt);
    auto const stream = pkt->stream();
    if (!dynamic_cast<const command::DataStreamInfo*>(stream.get())) {
        // The order of the tests matters: a packet that is neither audio nor video leaves
        // _told_sink alone, while the first audio or video packet sets it whatever
        // swallows_channel() then finds. The outputs are therefore looked at once, not for each
        // packet.
        if (is_audio_or_video(*stream) && !std::exchange(_told_sink, true) && swallows_channel())
            log(log_sctescheduled, WARNING, name(),
                ": the pictures and sound given to it go no further: it is a sink, for a side branch "
                "(led by a FilterStream) beside the main line");
        return;
    }
    // SCTE-104 or any other data is no SCTE-35 section: it is no trigger, and not an error.
    if (!scte35::is_scte35_stream(stream.get())) {
        // insert() reports true for a name not yet in the set, so a stream is mentioned once
        // however many packets it brings.
        if (_told_other_data.insert(stream->name()).second)
            log(log_sctescheduled, NOTICE, "the packets of data stream \"", stream->name(), "\" (", stream->codec(),
                ") are no SCTE-35: dropped (an SCTEInject before it turns SCTE-104 into SCTE-35)");
        return;
    }
    // Without a DTS the packet has no place on the timeline, so neither its wall time nor the time
    // of its mark could be worked out.
    if (pkt->dts() == AV_NOPTS_VALUE) {
        log(log_sctescheduled, INFO, "Drop packet with AV_NOPTS_VALUE DTS from stream ", stream->name());
        return;
    }
    if (!can_place())
        return hold(pkt, "SCTE-35 packet");
    auto const [data, size] = pkt->data();
    log(log_sctescheduled, VERBOSE, "Got SCTE-35 packet: \"",
        ext::base64::encode(reinterpret_cast<unsigned char const*>(data), size), "\"");
    auto read = scte35::read_section(pkt->data());
    if (read.error) {
        log(log_sctescheduled, WARNING, "SCTE-35 error: ", *read.error);
        return;
    }
    _scte_in = std::move(read.section);

    // The time is the packet's presentation time, DTS plus offset, in its own stream's time base.
    // The last member is false, so answer() places the mark at this time and not at the splice
    // time inside the section. The stream and the section's time base are filled in below.
    Trigger trigger{"packet", nullptr, _scte_in, {}, pkt->dts() + pkt->pts_offset(), stream->tb(), 0, nullptr, false};
    command::ts_type t_us;
    {
        // The clock and the stream are read under one lock, so a DataStreamInfo arriving meanwhile
        // cannot pair one stream with the time base of another.
        std::lock_guard lock(_mx);
        t_us = _clock.wall_us(trigger.time, trigger.tb);
        trigger.stream = _scte_stream;
        trigger.section_tb = _scte_stream->tb();
    }
    log(log_sctescheduled, NOTICE, "current_unix_ts(ms): ", t_us);
    if (_offset != 0) {
        // The offset is in milliseconds and the time in microseconds: an offset of 2000 moves
        // 1700000000123456 to 1700000002123456, and detect_ms becomes 1700000002123. The
        // multiplication is done in ts_type and not in int. parse_json_request() subtracts the
        // same offset on the way back.
        t_us += command::ts_type{_offset} * 1000;
        log(log_sctescheduled, NOTICE, "current_unix_ts-offset(ms): ", t_us);
    }
    trigger.detect_ms = t_us / 1000;
    auto const& insert = _scte_in.splice_insert();
    request_splicedump(request_text(Form::packet, _scte_in, insert.out_of_network_indicator(), "", t_us),
                       std::move(trigger));
}

// Brings an SCTE-35 cue, by decoding its raw bytes, and a DTMF cue, by making up a splice_insert,
// to the same form, so that one request path serves both. The section is in the time base of the
// SCTE-35 stream, while the trigger's time stays in that of the cue's stream.
void ScteScheduled::handler(const command::Cue* cue) {
    auto const stream = cue->stream();
    if (!stream) {
        log(log_sctescheduled, WARNING, "Cue without a stream dropped");
        return;
    }
    if (!can_place())
        return hold(cue, "Cue");
    StreamPtr scte_stream;
    {
        std::lock_guard lock(_mx);
        scte_stream = _scte_stream;
    }
    auto const section_tb = scte_stream->tb();
    Form form = Form::cue;
    std::string code;
    if (dynamic_cast<const command::Scte35Cue*>(cue)) {
        auto read = scte35::read_section(cue->raw_cue());
        if (read.error) {
            log(log_sctescheduled, WARNING, "SCTE-35 decode: ", *read.error);
            return;
        }
        _scte_in = std::move(read.section);
    } else if (dynamic_cast<const command::DtmfCue*>(cue)) {
        log(log_sctescheduled, NOTICE, "Create scte-35 cue mark from DtmfCue");
        auto const dtmf_tb = _dtmf_tb != 0 ? _dtmf_tb : stream->tb();
        _scte_in = dtmf_section(*cue, dtmf_tb, section_tb);
        form = Form::dtmf;
        auto const [data, size] = cue->raw_cue();
        // The raw cue may be padded with zero bytes, so the code ends at the first of them, or at
        // the full size if there is none; padding would otherwise end up in the JSON.
        code.assign(data, std::find(data, data + size, '\0'));
    }
    try {
        // Encoding here drops a section that cannot be written before the schedule server is asked
        // about it.
        _scte_in.encode();
    } catch (std::exception const& e) {
        log(log_sctescheduled, WARNING, "SCTE-35 encoding error: ", e.what());
        return;
    }

    // The final true makes answer() take the mark's time from the section and not from the cue.
    // The mark is sent on the cue's own stream, whereas a packet's mark goes out on _scte_stream.
    Trigger trigger{
        "cue", form == Form::dtmf ? "dtmf" : "scte-35", _scte_in, section_tb, cue->time(), stream->tb(), 0, stream,
        true};
    command::ts_type t_us;
    command::ts_type from_start;
    command::ts_type last_ts;
    {
        std::lock_guard lock(_mx);
        t_us = _clock.wall_us(trigger.time, trigger.tb);
        from_start = _clock.wall_from_channel_start_us(trigger.time, trigger.tb);
        last_ts = _clock.last_ts();
    }
    log(log_sctescheduled, NOTICE, "current_unix_ts (ms): ", t_us);
    if (_offset != 0) {
        t_us += command::ts_type{_offset} * 1000;
        log(log_sctescheduled, NOTICE, "current_unix_ts-offset (ms): ", t_us);
    }
    log(log_sctescheduled, NOTICE, "last timesync ts= ", last_ts, ", from start = ", from_start,
        ", from sup point = ", t_us);
    trigger.detect_ms = t_us / 1000;
    auto const request = request_text(form, _scte_in, cue->out(), code, t_us);
    log(log_sctescheduled, NOTICE, "request: ", request);
    request_splicedump(request, std::move(trigger));
}

// The members depend on the form: a packet has no "code", and has a "type" just when it carries a
// splice_insert; a DTMF cue has an "offset" in place of the splice_insert parameters. ordered_json
// keeps the members in the order they are set here.
std::string ScteScheduled::request_text(Form form, scte_35::SpliceInfoSection const& s, bool out,
                                        std::string const& code, command::ts_type t_us) const {
    nlohmann::ordered_json r;
    if (form != Form::packet || s.splice_command_type() == scte_35::SPLICE_INSERT)
        r["type"] = "Splice_Insert";
    r["OutOfNetwork"] = out;
    r["channel"] = _channel;
    r["trigger"] = form == Form::dtmf ? "dtmf" : "scte-35";
    if (form != Form::packet)
        r["code"] = code;
    // The unit follows _millisec: for t_us = 1700000000123456 the value is 1700000000123 with it
    // and 1700000000 without.
    r["pts_time"] = _millisec ? t_us / 1000 : t_us / 1000000;
    r["time"] = time_text(t_us, _millisec);
    if (form == Form::dtmf) {
        r["offset"] = 0;
    } else {
        auto const& insert = s.splice_insert();
        r["params"]["splice_insert"] = {{"out_of_network_indicator", out},
                                        {"unique_program_id", insert.unique_program_id()},
                                        {"avail_num", insert.avail_num()},
                                        {"avails_expected", insert.avails_expected()}};
    }
    // Bytes of a channel name or DTMF code that are no UTF-8 must not stop the request.
    return r.dump(4, ' ', false, json::error_handler_t::replace);
}

void ScteScheduled::request_splicedump(std::string request, Trigger trigger) {
    boost::weak_ptr<ScteScheduled> weak = self<ScteScheduled>();
    // Read before the trigger is moved into the callback, because the warning for a refused submit
    // still needs it.
    char const* const source = trigger.source;
    auto done = [weak, trigger = std::move(trigger)](std::optional<std::string> body) mutable {
        // From the exchange's thread through the event loop, where holding the filter
        // (and perhaps letting it go last) is safe, to the filter's own thread.
        utility::reactor::schedule([weak, trigger = std::move(trigger), body = std::move(body)]() mutable {
            // The weak pointer is locked in the event loop, and if the filter is gone the reply is
            // discarded. The inner task gets the bare pointer, so a task waiting in the filter's
            // queue does not own the filter that holds it.
            if (auto self = weak.lock())
                self->schedule([self = self.get(), trigger = std::move(trigger), body = std::move(body)]() mutable {
                    self->answer(trigger, body);
                });
        });
        utility::reactor::wakeup();
    };
    if (!_exchange.submit(std::move(request), std::move(done)))
        log(log_sctescheduled, WARNING, "Schedule server requests pile up: trigger from ", source, " dropped");
}

// Ends without a mark if the exchange brought no body or read_answer() finds nothing to mark.
// Otherwise the mark's time is worked out in the time base of the stream it will be sent on.
void ScteScheduled::answer(Trigger& trigger, std::optional<std::string> const& body) {
    if (!body)
        return;
    auto marking = read_answer(*body, {trigger.time, trigger.tb, trigger.section_tb, trigger.detect_ms, _millisec},
                               trigger.section);
    if (!marking)
        return;
    auto const& s = trigger.section;
    auto const& insert = s.splice_insert();
    auto const section_tb = trigger.section_tb;
    command::ts_type time;
    if (trigger.at_splice_time) {
        auto const pts = scte35::splice_time(s);
        log(log_sctescheduled, NOTICE, "Cue data for scte_35 [", scte_35::command_type(s.splice_command_type()),
            "], id=", insert.splice_event_id(), ", out of network=", insert.out_of_network_indicator() ? 1 : 0,
            ", pts_adjustment=", s.pts_adjustment(), ", pts=", pts, ", time=", static_cast<double>(pts) / 90000.0,
            ", has duration ", insert.duration_flag() ? 1 : 0, ", duration ",
            insert.duration_flag() ? insert.break_duration().duration() : 0);
        // The splice time counts in the section's time base: 180000 at 1/90000 s becomes 2000 on a
        // stream that counts in 1/1000 s.
        time = rescale(static_cast<command::ts_type>(pts), section_tb, trigger.stream->tb());
    } else {
        time = rescale(trigger.time, trigger.tb, trigger.stream->tb());
    }
    if (auto cue = make_mark(s, section_tb, trigger.stream, time, std::move(*marking), trigger.source, trigger.word))
        pass_command(cue);
}

// Shared by the server's answers and the HTTP inserts. Mark and blackout persist: a marking that
// leaves one out keeps the value set earlier. URLs collect in _urls until a mark takes them, so
// those that came with a refused repeat go out with the next mark. Returns null for a repeat,
// which callers must check.
boost::intrusive_ptr<command::Scte35Cue> ScteScheduled::make_mark(scte_35::SpliceInfoSection const& s,
                                                                  command::timebase_type section_tb,
                                                                  StreamPtr const& stream, command::ts_type time,
                                                                  Marking&& marking, char const* source,
                                                                  char const* word) {
    auto const& insert = s.splice_insert();
    auto const& bytes = s.data();
    command::ts_type const duration =
        insert.duration_flag()
            ? rescale(static_cast<command::ts_type>(insert.break_duration().duration()), section_tb, stream->tb())
            : 0;
    boost::intrusive_ptr<command::Scte35Cue> cue;
    {
        std::lock_guard lock(_mx);
        if (marking.mark)
            _mark = *marking.mark;
        if (marking.blackout)
            _blackout = *marking.blackout;
        _urls.insert(_urls.end(), marking.urls.begin(), marking.urls.end());
        if (!check_last_mark(insert.splice_event_id(), insert.out_of_network_indicator()))
            return nullptr;
        cue = new command::Scte35Cue(stream, time, duration, bytes.size(), insert.out_of_network_indicator(), _blackout,
                                     _mark, _urls);
        _urls.clear();
        log(log_sctescheduled, VERBOSE, "Send Scte35Cue from ", source, " ", s.to_base64(), word ? ", trigger: " : "",
            word ? word : "", ", time=", time, ", last ts/pts: ", _clock.last_ts(), "/", _clock.last_pts());
    }
    // The cue was created with room for exactly bytes.size() bytes, which are filled in here
    // before anyone else sees it. The test avoids handing memcpy a null pointer when the section
    // is empty.
    if (!bytes.empty())
        std::memcpy(cue->data_storage(), bytes.data(), bytes.size());
    log(log_sctescheduled, NOTICE, "Scte35Cue: ", *cue);
    return cue;
}

// Compares with the last mark alone, so out, in, out with the same id all pass, while a second out
// directly after the first is refused. It reads and writes _last_mark without locking; the caller
// must hold _mx, as make_mark() does.
bool ScteScheduled::check_last_mark(uint32_t id, bool out_of_network) {
    if (_last_mark && _last_mark->first == id && _last_mark->second == out_of_network) {
        log(log_sctescheduled, WARNING, "Mark with id = ", id,
            " and out_of_network = ", out_of_network ? "true" : "false", " already sended");
        return false;
    }
    _last_mark.emplace(id, out_of_network);
    return true;
}

// Serves a POST whose path has three elements, the last being "insert"; other requests go to the
// base class.
void ScteScheduled::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() != utility::http::METHOD_POST || server->path_size() != 3) {
        log(log_sctescheduled, WARNING, "Incorrect request to ScteScheduled module");
        return Filter::on_http(server);
    }
    if (server->path_element(2) != "insert")
        return Filter::on_http(server);
    auto const answer = parse_json_request(server->post_data());
    http_answer(server, answer.status, answer.reason, answer.text);
}

// Checks the body step by step and returns the HTTP answer: 400 for a body it cannot use, 503
// while the clock or stream is missing, 409 for a repeat of the last mark and 200 once the mark is
// queued. The helpers report bad fields by throwing Malformed, which the handler at the end turns
// into a 400.
ScteScheduled::InsertAnswer ScteScheduled::parse_json_request(std::string const& body) {
    auto const refused = [](std::string why) { return InsertAnswer{400, "Bad Request", std::move(why) + "\n"}; };
    log(log_sctescheduled, VERBOSE, "Request body: ", body);
    json doc;
    try {
        doc = parse(body);
    } catch (std::exception const& e) {
        log(log_sctescheduled, WARNING, "Incorrect json: ", e.what());
        return refused(std::string("the body is no JSON: ") + e.what());
    }
    if (!doc.is_object()) {
        log(log_sctescheduled, WARNING, "Incorrect json: not an object");
        return refused("the body is no JSON object");
    }
    try {
        // The channel may be left out; if it is given, its text must equal this module's channel.
        if (auto const* channel = member(doc, "channel")) {
            auto const text = scalar_text(*channel);
            if (text != _channel) {
                log(log_sctescheduled, WARNING, "Incorrect channel value: ", text.value_or(channel->dump()));
                return refused("\"channel\" " + (text ? "\"" + *text + "\"" : channel->dump()) +
                               " is not this module's channel, \"" + _channel + "\"");
            }
        }
        auto const mark = flag_of(doc, "scte_flag");
        auto const blackout = flag_of(doc, "blackout_flag");
        {
            // The flags are stored here because the Marking passed on below carries just URLs, so
            // make_mark() falls back on these values.
            std::lock_guard lock(_mx);
            _mark = mark;
            _blackout = blackout;
        }
        // The section is a member used again by later requests, so the header fields are set anew
        // here and do not depend on what the request before left in them.
        auto& s = _scte_out;
        s.set_table_id(0xFC);
        s.set_section_syntax_indicator(false);
        s.set_private_indicator(false);
        s.set_protocol_version(0);
        s.set_encrypted_packet(false);
        s.set_encryption_algorithm(0);
        s.set_pts_adjustment(0);
        s.set_cw_index(0xFF);
        s.set_tier(0xFFF);
        s.set_splice_command_length(0);
        s.set_descriptor_loop_length(0);
        auto const* block = splice_insert_block(doc);
        if (!block) {
            log(log_sctescheduled, WARNING, "Required \"splice_insert\" section not found");
            return refused("no \"params\": {\"splice_insert\": {...}} in the body");
        }
        s.set_splice_command_type(scte_35::SPLICE_INSERT);
        auto& insert = s.splice_insert();
        auto const* name = member(doc, "Name");
        auto const id = name ? whole<int32_t>(*name) : std::nullopt;
        // A missing "Name", or one that is no whole 32-bit number, gives the default id. A
        // negative number wraps into the unsigned range: -1 becomes 4294967295.
        insert.set_splice_event_id(id ? static_cast<uint32_t>(*id) : default_event_id);
        insert.set_splice_event_cancel_indicator(false);
        insert.set_program_splice_flag(true);
        insert.set_splice_immediate_flag(false);
        s.set_time_specified_flag(true);

        auto const* pts_time = member(doc, "pts_time");
        if (!pts_time) {
            log(log_sctescheduled, WARNING, "Required \"pts_time\" field not found");
            return refused("no \"pts_time\" in the body");
        }
        // The pushed time is a wall clock, taken back to when the trigger was seen.
        command::ts_type const schedule_time = wall_time(*pts_time, _millisec) - (_millisec ? _offset : _offset / 1000);
        // With an offset of 2000 and times in seconds, a pts_time of 1700000010 gives a
        // schedule_time of 1700000008 and 1700000008000000 here.
        command::ts_type const wall_us = schedule_time * (_millisec ? 1000 : 1000000);
        StreamPtr stream;
        command::ts_type pts;
        {
            std::lock_guard lock(_mx);
            // Unlike a packet or cue, a pushed mark is not held until the clock is ready; the
            // caller is told at once and can send it again.
            if (!_clock.ready() || !_scte_stream) {
                log(log_sctescheduled, WARNING, "Mark pushed before a TimeSync with a time base refused");
                return {503, "Service Unavailable",
                        "the channel's clock is not known yet: no TimeSync with a time base has come\n"};
            }
            stream = _scte_stream;
            pts = _clock.stream_time(wall_us, stream->tb());
            log(log_sctescheduled, VERBOSE, "schedule_time=", schedule_time,
                ", time_diff=", (wall_us - _clock.start_point_wall_us()) / (_millisec ? 1000 : 1000000), ", pts=", pts);
        }
        s.set_pts(static_cast<uint64_t>(pts));
        get_params(*block, s, stream->tb());
        auto const* out = member(*block, "out_of_network_indicator");
        if (!out)
            throw Malformed("no \"out_of_network_indicator\"");
        Marking marking;
        if (boolean_of(*out, "out_of_network_indicator"))
            take_urls(doc, marking.urls);
        try {
            // Must come before make_mark(), which copies the encoded bytes from the section into
            // the cue.
            s.encode();
        } catch (std::exception const& e) {
            log(log_sctescheduled, WARNING, "SCTE-35 encoding error: ", e.what());
            return refused(std::string("the mark cannot be encoded as SCTE-35: ") + e.what());
        }
        log(log_sctescheduled, VERBOSE, "Created scte-35 cue mark: ", s.to_base64());
        auto cue = make_mark(s, stream->tb(), stream, pts, std::move(marking), "http", nullptr);
        if (!cue)
            return {409, "Conflict",
                    "the same mark as the last one sent (splice_event_id " + std::to_string(insert.splice_event_id()) +
                        ", out_of_network_indicator " + (insert.out_of_network_indicator() ? "true" : "false") + ")\n"};
        // The mark is queued on the filter and not sent from the HTTP handler, so the answer may
        // go out before the mark does. The lambda's copy of cue keeps it alive until then.
        schedule([this, cue] { pass_command(cue); });
        return {200, "OK", "OK\n"};
    } catch (Malformed const& e) {
        log(log_sctescheduled, WARNING, "Incorrect insert request: ", e.what());
        return refused(std::string("incorrect insert request: ") + e.what());
    }
}

}  // namespace zq::korvalis::tessaline
