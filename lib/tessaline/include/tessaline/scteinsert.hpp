// SCTEInsert: a test series of splice-outs and splice-ins every 60 s on a "scte_35" stream of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A test series of splice points without any outside signal: from the job's start it
// announces a "scte_35" data stream of its own and every 60 s sends one splice_insert
// on it, splice-out (with a break duration) and splice-in in turn, with rising event
// ids. Every other message passes through unchanged.
class SCTEInsert : public Filter, public Handler<command::StartAll> {
public:
    static constexpr int period_ms = 60000;
    // The splice point lies this far after the packet that announces it.
    static constexpr int64_t lead_ms = 30000;

    // duration: break duration of the splice-outs, in seconds. timeout and shift are
    // accepted but govern nothing.
    SCTEInsert(std::string channel, int timeout, int shift, int duration);

    using Filter::handler;
    void handler(const command::StartAll* m) override;
    void default_handler(const MessageBase* m) override;

    // Sends the next packet of the series and arms the timer for the one after; the
    // timer runs it on the filter's thread.
    void send_packet();

private:
    void arm_timer();

    boost::intrusive_ptr<const command::StreamInfo> _out_stream;
    std::string _channel;
    uint16_t _duration;
    bool _out_of_network = true;
    uint32_t _event_id = 0;
    std::chrono::system_clock::time_point _start_time;
    utility::TimerGuard _packets_timeout;
};

}  // namespace zq::korvalis::tessaline
