// Module class "CueBlackout": reads its keys and builds the blackout driven by advertising cues.
#include <boost/make_shared.hpp>

#include "tessaline/cueblackout.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "CueBlackout":
//   state                  text                   "default"    the forcing at start: "on", "off"; any other text
//                                                              leaves the cues in charge
//   plug                   text                   ""           the default plug, any input FFmpeg opens
//   plug_dir               text                   none         the directory plugs named over HTTP or by cues must
//                                                              lie in; without it they are refused
//   max_blackout_duration  integer, 1 to 2147483  600          seconds a blackout lasts without an in cue
//   codec                  text                   ""           the video decoder of plugs
//   hwaccel                text                   ""           the hardware decoding of plugs
//   options                block                  none         its "gpu":
//   options.gpu            text                   see meaning  the decoding device of plugs: empty without "options",
//                                                              "0" when "options" has no "gpu"
//   pass_frames            flag of boolean words  false        plugs download hardware pictures
//   extended_cues          flag of boolean words  false        stores id, flags and mark of every cue and sends the
//                                                              marks again after a restart
//   plug_change            flag of boolean words  false        plays the plugs a cue names during its break
//   splice_horizon         integer, 1 to 43200    10800        seconds: an SCTE-35 cue whose splice time lies farther
//                                                              ahead is refused
// Streams: passes every stream on under its name; while blacked out, the pictures and sound come from the plug.
// Decoded frames (a VDecoder's pass_frames) leave as frames, the plug's pictures too.
// Commands:
//   on, start_blackout  GET  none  no
//     answer: 200 "OK"
//     effect: forces the blackout on and puts a manual out cue into the cue map and the cue file at the streams'
//       position, as a cue would; it lasts until "off" or "default". Given where the opposite cue of the command
//       before lies (no packet came between, as while the source is silent), it undoes that cue instead
//   off, stop_blackout  GET  none  no
//     answer: 200 "OK"
//     effect: forces the blackout off and puts a manual in cue into the cue map and the cue file, or undoes the
//       manual out cue at the same position
//   default             GET  none  no
//     answer: 200 "OK"
//     effect: ends the forcing: the cues are in charge again
//   status              GET  none  -
//     answer: 200, "Cue blackout is on" or "Cue blackout is off" and a line break: whether it blacks out now
//     effect: none
//   state               GET  none  -
//     answer: 200, JSON {"state": "on" or "off" (whether the programme is blacked out now, forced or not), "forced":
//       "on", "off" or "default"}
//     effect: none
//   new_plug            GET  [uri=FILE]  "plug"
//     answer: 200 "OK" once the file opens as a plug (without "uri", 200 and nothing changes); 403 without
//       "plug_dir" or for a file outside it; 400 when it does not open as a plug
//     effect: the plug FILE (below "plug_dir") replaces the default plug; it is opened on a worker, never on the
//       monitor's thread
boost::shared_ptr<Filter> create_CueBlackout(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    CueBlackout::Settings s;
    s.initial = BlackOut::state_of(keys.text("state", "default"));
    s.plug.uri = keys.text("plug");
    if (auto const dir = keys.optional_text("plug_dir"))
        s.plug.plug_dir.emplace(*dir);
    s.max_blackout_duration = keys.number<int32_t>("max_blackout_duration", 600, {1, 2147483});
    s.plug.v_codec = keys.text("codec");
    s.plug.hwaccel = keys.text("hwaccel");
    if (auto const* options = keys.child("options"))
        s.plug.gpu = ModuleKeys(*options, "options").text("gpu", "0");
    s.plug.pass_frames = keys.boolean_flag("pass_frames", false);
    s.extended_cues = keys.boolean_flag("extended_cues", false);
    s.plug_change = keys.boolean_flag("plug_change", false);
    s.horizon = splice_horizon(keys);
    return boost::make_shared<CueBlackout>(std::move(s));
}

}  // namespace zq::korvalis::tessaline::flowassembler
