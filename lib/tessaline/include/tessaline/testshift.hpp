// TestShift: a test filter that adds per-kind offsets, changed over HTTP, to decoding timestamps.
#pragma once

#include <atomic>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A test filter that adds a per-kind offset, in ticks of each packet's own time base, to
// the decoding timestamp of every media packet. Operators add to the offsets over HTTP
// ("setshift?v=&a=&s=&d=") and read them ("getshift").
class TestShift : public Filter, public Handler<command::MediaPacket> {
public:
    TestShift() = default;

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void default_handler(const MessageBase* m) override;

private:
    void set_shift(const boost::shared_ptr<utility::http::Server>& srv);

    // Added to by the HTTP commands on the event-loop thread, read by the filter thread.
    std::atomic<command::ts_type> _a_shift{0};
    std::atomic<command::ts_type> _v_shift{0};
    std::atomic<command::ts_type> _s_shift{0};
    std::atomic<command::ts_type> _d_shift{0};
};

}  // namespace zq::korvalis::tessaline
