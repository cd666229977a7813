// ShiftStreams: moves a channel's audio against its video by a shift operators change over HTTP.
#include "tessaline/shiftstreams.hpp"

#include <climits>

#include "tessaline/streamkinds.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Adds the current shift to the decode time of audio packets and lets everything else through
// untouched. An HTTP request reads or replaces the shift while packets flow, so _m guards it
// together with the last decode time passed per stream name. That record keeps each audio stream
// strictly rising when the shift is lowered, at the cost of dropped packets.
utility::logger::category log_shiftstreams("shiftstreams");
using namespace utility::logger;
using command::ts_type;

// The shift as whole ticks of the time base, truncated toward zero.
ts_type shift_ticks(ts_type shift_ms, command::timebase_type tb) {
    if (shift_ms == 0)
        return 0;
    // 40 ms at 1/90000 is 3600 ticks; -1 ms at 1/44100 is -44.1 and becomes -44.
    auto const ticks = boost::rational<long>(shift_ms, 1000) / boost::rational<long>(tb.numerator(), tb.denominator());
    return ticks.numerator() / ticks.denominator();
}

}  // namespace

ShiftStreams::ShiftStreams(ts_type shift_ms) : _shift_ms(shift_ms) {}

void ShiftStreams::default_handler(const MessageBase* m) {
    pass_command(m);
}

void ShiftStreams::handler(const command::MediaPacket* pkt) {
    auto si = pkt->stream();
    if (!is_audio(si.get()) || pkt->dts() == AV_NOPTS_VALUE) {
        pass_command(pkt);
        return;
    }
    ts_type dts;
    {
        // The lock ends before the packet is passed on, so a slow receiver does not hold up an
        // HTTP request.
        std::lock_guard lock(_m);
        dts = pkt->dts() + shift_ticks(_shift_ms, si->tb());
        auto [last, fresh] = _last_passed_dts.try_emplace(si->name(), dts);
        if (!fresh) {
            // With the shift lowered from 40 ms to 0 at 1/90000, the last packet left at 90000 +
            // 3600 = 93600, so the next at 91920 is dropped, and so on until one exceeds 93600. An
            // equal time is dropped too.
            if (last->second >= dts)
                return;
            last->second = dts;
        }
    }
    pass_packet(pkt, dts);
}

void ShiftStreams::pass_packet(const command::MediaPacket* pkt, ts_type dts) {
    if (dts == pkt->dts())
        pass_command(pkt);
    else
        pass_command(new ShiftStreamsPkt(pkt, dts));
}

void ShiftStreams::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // Takes GET with four path elements, the third "shift" and the last "get" or a number; other
    // requests go to the base class.
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 4 ||
        server->path_element(2) != "shift") {
        Filter::on_http(server);
        return;
    }
    std::string const& arg = server->path_element(3);
    utility::http::Response r;
    std::lock_guard lock(_m);
    if (arg == "get") {
        r.setStatus(200, "OK");
        r.setHeader("Content-Type", "text/plain");
        r.send(std::to_string(_shift_ms).c_str());
    } else {
        // A refused argument leaves the shift as it was.
        auto const shift = utility::http::whole_number(arg, INT_MIN, INT_MAX);
        if (shift) {
            _shift_ms = *shift;
            log(log_shiftstreams, INFO, "New audio shift ", _shift_ms, "ms");
            r.setStatus(200, "OK");
        } else {
            r.setStatus(400, "Bad Request");
            r.setHeader("Content-Type", "text/plain");
            r.send("the shift must be whole milliseconds\n");
        }
    }
    server->send_response(&r);
}

}  // namespace zq::korvalis::tessaline
