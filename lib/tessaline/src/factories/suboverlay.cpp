// Module class "SubOverlay": reads its keys and builds the subtitle burn-in.
#include "tessaline/suboverlay.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SubOverlay":
//   shift_x      integer  0      pixels added to the subtitles' horizontal position
//   shift_y      integer  0      pixels added to their vertical position
//   scale_w      number   1.0    horizontal stretch
//   scale_h      number   1.0    vertical stretch
//   force_style  text     ""     libass style overrides, separated by commas
//   teletext     flag     false  bitmap subtitles cover the whole picture
// Streams: takes one video stream, as raw pictures or as decoded frames (pass_frames), and one decoded subtitle
// stream; makes the video under the module's name, as raw pictures, with the subtitles burnt in.
// Commands:
//   on, off    GET  none  no
//     answer: 200, empty
//     effect: the subtitles are burnt in, or not
//   state      GET  none  -
//     answer: 200, "subtitles: on" or "subtitles: off"
//     effect: none
//   set_scale  GET  w=NUMBER, h=NUMBER  no
//     answer: 200 when "w" or "h" is a positive number; 400 otherwise
//     effect: the subtitles' horizontal (w) or vertical (h) stretch, as "scale_w" and "scale_h" set it
//   set_shift  GET  x=PIXELS, y=PIXELS  no
//     answer: 200 when "x" or "y" is a whole number; 400 otherwise
//     effect: the subtitles' offsets become x and y pixels, as "shift_x" and "shift_y" set them (each one given)
//   shift      GET  x=PIXELS, y=PIXELS  no
//     answer: 200 when "x" or "y" is a whole number; 400 otherwise
//     effect: adds x and y to the offsets
boost::shared_ptr<Filter> create_SubOverlay(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    SubOverlay::Settings s;
    s.shift_x = keys.number<int>("shift_x", 0);
    s.shift_y = keys.number<int>("shift_y", 0);
    s.scale_w = keys.number<double>("scale_w", 1.0);
    s.scale_h = keys.number<double>("scale_h", 1.0);
    s.force_style = keys.text("force_style");
    s.teletext = keys.flag("teletext", false);
    return boost::make_shared<SubOverlay>(s);
}

}  // namespace zq::korvalis::tessaline::flowassembler
