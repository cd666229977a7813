// SCTEInsert: a test series of splice-outs and splice-ins every 60 s on a "scte_35" stream of its own.
#include "tessaline/scteinsert.hpp"

#include <stdexcept>

#include "tessaline/command/channel.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/splicetemplate.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// On StartAll a stream is created and announced, and from then on a timer drives the series. Each
// shot builds one section from a template, sends it in a packet and arms the timer for the next,
// switching between splice-out and splice-in. Packet times count from the moment of StartAll, so
// the timer must not be armed before the start time and the stream are set.
utility::logger::category log_scteinsert("scte_insert");
using namespace utility::logger;
using tsconvert::rescale;

constexpr command::timebase_type second_base{1, 1};

}  // namespace

// The two unnamed arguments are ignored. The duration is in seconds and is cut to 16 bits, so it
// must lie within 0 to 65535; 70000 would become 4464.
SCTEInsert::SCTEInsert(std::string channel, int, int, int duration)
    : _channel(std::move(channel)), _duration(static_cast<uint16_t>(duration)) {}

void SCTEInsert::handler(const command::StartAll* m) {
    log(log_scteinsert, DEBUG, *m);
    _start_time = std::chrono::system_clock::now();
    _out_stream = scte35::new_stream(new command::ChannelImpl(_channel), _name);
    pass_command(_out_stream);
    arm_timer();
}

void SCTEInsert::arm_timer() {
    // The timer is given a weak reference, so that a pending shot does not keep this object alive.
    boost::weak_ptr<SCTEInsert> weak = self<SCTEInsert>();
    _packets_timeout.reset(
        weak, [this] { schedule([this] { send_packet(); }); }, period_ms);
}

void SCTEInsert::send_packet() {
    log(log_scteinsert, NOTICE, "send_packet called");
    // Raised for every section, so a splice-out and the splice-in after it carry different ids.
    ++_event_id;
    scte_35::SpliceInfoSection section;
    try {
        section = _out_of_network ? splicetemplate::splice_out() : splicetemplate::splice_in();
    } catch (std::runtime_error const& e) {
        log(log_scteinsert, WARNING, "SCTE error: ", e.what());
        return;
    }
    auto const tb = _out_stream->tb();
    if (_out_of_network) {
        // Only a splice-out gets a duration; 30 s is 2700000 in a 1/90000 time base.
        auto const duration = rescale(_duration, second_base, tb);
        log(log_scteinsert, DEBUG, "Change duration from: ", _duration, ", to: ", duration);
        section.set_duration(static_cast<uint64_t>(duration));
    }
    section.splice_insert().set_splice_event_id(_event_id);
    int64_t const elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - _start_time).count();
    // The splice lies lead_ms after the packet that announces it. At 60000 ms elapsed the packet's
    // pts is 5400000 in a 1/90000 time base, and the splice comes later by the rescaled lead.
    auto const splice_pts = rescale(elapsed_ms + lead_ms, tsconvert::milliseconds, tb);
    section.set_pts(static_cast<uint64_t>(splice_pts));
    auto const pts = rescale(elapsed_ms, tsconvert::milliseconds, tb);
    auto const pkt = scte35::section_packet(_out_stream, section, pts, true);
    pass_command(pkt);
    log(log_scteinsert, NOTICE, "pts: ", pts, ", scte pts: ", splice_pts);
    log(log_scteinsert, NOTICE, "Data mediapacket:", *pkt);
    // Switched after the packet has gone out, so the next shot sends the opposite kind.
    _out_of_network = !_out_of_network;
    arm_timer();
}

void SCTEInsert::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
