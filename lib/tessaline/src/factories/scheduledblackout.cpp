// Module class "ScheduledBlackout": reads the guide URL, period and plug and builds the guide-driven blackout.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/scheduledblackout.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ScheduledBlackout":
//   xml           text                   ""         the URL of the XMLTV guide (http only when written so)
//   request_freq  integer, 1 to 2147483  5          seconds from the end of one fetch to the next
//   plug          text                   ""         the default plug, any input FFmpeg opens
//   plug_dir      text                   none       the directory plugs named over HTTP must lie in; without it they
//                                                   are refused
//   state         text                   "default"  the forcing at start: "on", "off"; any other text leaves the
//                                                   guide in charge
//   outdated      boolean words          true       blacks out while no guide reaches the present; present without a
//                                                   value it is false
// Streams: passes every stream on under its name; while blacked out, the pictures and sound come from the plug.
// Decoded frames (a VDecoder's pass_frames) leave as frames, the plug's pictures too.
boost::shared_ptr<Filter> create_ScheduledBlackout(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    ScheduledBlackout::Settings s;
    s.plug.uri = keys.text("plug");
    s.plug.gpu = "0";
    if (auto const dir = keys.optional_text("plug_dir"))
        s.plug.plug_dir.emplace(*dir);
    s.xml = keys.text("xml");
    s.request_freq = keys.number<int>("request_freq", 5, {1, 2147483});
    s.initial = BlackOut::state_of(keys.text("state", "default"));
    auto const outdated = keys.optional_text("outdated");
    s.outdated = !outdated || (!outdated->empty() && keys.boolean("outdated", false));
    return boost::make_shared<ScheduledBlackout>(std::move(s));
}

}  // namespace zq::korvalis::tessaline::flowassembler
