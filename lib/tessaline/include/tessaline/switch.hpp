// Switch: an operator's on/off gate that drops media while off, its state saved to the configuration.
#pragma once

#include <atomic>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// An on/off gate in the graph. While on everything passes. While off media packets are
// dropped, and so is every other message unless the gate switches packets only; the
// job's own control messages always pass. Operators switch it over HTTP ("on", "off"),
// and the state is saved to the configuration; a gate that starts off says so at the
// start, naming where its state came from, and "state" tells the state in force.
class Switch : public Filter,
               public Handler<command::StartAll>,
               public Handler<command::MediaPacket>,
               public Handler<command::StreamInfo>,
               public Handler<command::EndOfStream>,
               public Handler<command::Stop> {
public:
    // state_from: where the state was read, as the start's WARNING names it.
    explicit Switch(bool is_enabled, bool switch_packets_only = true, std::string state_from = "its configuration");

    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using Filter::handler;
    void default_handler(const MessageBase* m) override;
    void handler(const command::StartAll* start) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::StreamInfo* si) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* stop) override;

    bool enabled() const { return _is_enabled; }

private:
    void pass_other(const MessageBase* m);

    // Written by the HTTP commands on the event-loop thread, read by the filter thread.
    std::atomic<bool> _is_enabled;
    bool const _switch_packets_only;
    std::string const _state_from;
};

}  // namespace zq::korvalis::tessaline
