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
// Commands:
//   on                  GET  none  no
//     answer: 200 "OK"
//     effect: forces the blackout on, whatever the guide says, until "off" or "default"
//   off                 GET  none  no
//     answer: 200 "OK"
//     effect: forces the blackout off
//   default             GET  none  no
//     answer: 200 "OK"
//     effect: ends the forcing: the guide is in charge again
//   status              GET  none  -
//     answer: 200, "Blackout is on" or "Blackout is off" and a line break: on only when forced on
//     effect: none
//   state               GET  none  -
//     answer: 200, JSON {"state": "on" or "off" (whether the programme is blacked out now, forced or not), "forced":
//       "on", "off" or "default"}
//     effect: none
//   xmltv               GET  none  -
//     answer: 200, text/xml: the guide as last fetched (empty before the first fetch)
//     effect: none
//   schedule            GET  none  -
//     answer: 200, a JSON array of the guide's programmes: "start" and "stop" as the guide writes them,
//       "start_ts" and "stop_ts" (Unix seconds) and "restricted" (true or false)
//     effect: none
//   new_plug            GET  [uri=FILE]  "plug"
//     answer: 200 "OK" once the file opens as a plug (without "uri", 200 and nothing changes); 403 without
//       "plug_dir" or for a file outside it; 400 when it does not open as a plug
//     effect: the plug FILE (below "plug_dir") replaces the default plug; it is opened on a worker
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
