// Module class "Switch": reads its state and builds the operator's on/off gate.
#include "tessaline/switch.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Switch":
//   state  text  "on"  the gate starts on exactly when "on", off for any other text; changed over HTTP and kept in
//                      the cached configuration
// Streams: passes every stream on under its name; while off, media is dropped. A gate that starts off says so in a
// WARNING at the start ("{gate} off from the cached configuration: its media is dropped until GET
// /module/gate/on").
// Commands:
//   on, off  GET  none  "state"
//     answer: 200, "on" or "off", the command given
//     effect: media passes (on) or is dropped (off) from the next packet on
//   state    GET  none  -
//     answer: 200, "on" or "off", the state in force
//     effect: none
boost::shared_ptr<Filter> create_Switch(FactoryContext const& ctx) {
    bool const cached = g_config_ptr == &g_current_config;
    return boost::make_shared<Switch>(ModuleKeys(ctx).text("state", "on") == "on", true,
                                      cached ? "the cached configuration" : "its configuration");
}

}  // namespace zq::korvalis::tessaline::flowassembler
