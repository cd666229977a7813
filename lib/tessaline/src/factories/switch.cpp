// Module class "Switch": reads its state and builds the operator's on/off gate.
#include "tessaline/switch.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Switch":
//   state  text  "on"  the gate starts on exactly when "on", off for any other text; changed over HTTP
// Streams: passes every stream on under its name; while off, media is dropped.
// Commands:
//   on, off  GET  none  "state"
//     answer: 200, "on" or "off", the command given
//     effect: media passes (on) or is dropped (off) from the next packet on
boost::shared_ptr<Filter> create_Switch(FactoryContext const& ctx) {
    return boost::make_shared<Switch>(ModuleKeys(ctx).text("state", "on") == "on");
}

}  // namespace zq::korvalis::tessaline::flowassembler
