// Switch: an operator's on/off gate that drops media while off, its state saved to the configuration.
#include "tessaline/switch.hpp"

#include "tessaline/httpanswer.hpp"
#include "tessaline/moduleconfig.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_switch("switch");

char const* state_text(bool on) {
    return on ? "on" : "off";
}

}  // namespace

Switch::Switch(bool is_enabled, bool switch_packets_only, std::string state_from)
    : _is_enabled(is_enabled), _switch_packets_only(switch_packets_only), _state_from(std::move(state_from)) {}

// A gate kept off across a restart keeps the channel off air: the operator hears of it
// before the outputs find nothing to write.
void Switch::handler(const command::StartAll* start) {
    if (!_is_enabled)
        utility::logger::log(log_switch, utility::logger::WARNING, "off from ", _state_from,
                             ": its media is dropped until GET /module/", name(), "/on");
    pass_other(start);
}

void Switch::handler(const command::MediaPacket* pkt) {
    if (_is_enabled)
        pass_command(pkt);
}

void Switch::pass_other(const MessageBase* m) {
    if (_switch_packets_only || _is_enabled)
        pass_command(m);
}

void Switch::default_handler(const MessageBase* m) {
    pass_other(m);
}

void Switch::handler(const command::StreamInfo* si) {
    pass_other(si);
}

void Switch::handler(const command::EndOfStream* eos) {
    pass_other(eos);
}

void Switch::handler(const command::Stop* stop) {
    pass_other(stop);
}

void Switch::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    if (command == "state")
        return http_answer(srv, 200, "OK", state_text(_is_enabled));
    if (command != "on" && command != "off")
        return Filter::on_http(srv);
    _is_enabled = command == "on";
    http_answer(srv, 200, "OK", command);
    flowassembler::ModuleConfig config(name());
    config._ptree->put("state", command);
    config.save();
}

}  // namespace zq::korvalis::tessaline
