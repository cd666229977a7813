// Module class "PNGOverlay": reads the picture and its position and builds the logo Overlay.
#include "tessaline/pngoverlay.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/overlay_position.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "PNGOverlay":
//   png_uri      text      none  the picture: a file path or any URL FFmpeg opens
//   x_shift      position  0     horizontal position of the picture's left edge: a number of pixels, or a
//                                number followed by "%" of the frame's width (a number from -1 to 1 without it is
//                                a share too: 0.5 is half the width); a negative one counts from the frame's right
//                                edge (-100: the left edge 100 pixels from it)
//   y_shift      position  0     vertical position of its top edge, likewise; a negative one counts from the bottom
//   png_width    position  0     picture width; 0: by the picture's proportions
//   png_height   position  0     picture height, likewise
//   transparent  integer   1     0 copies the picture, any other value mixes it by alpha
//   state        text      "on"  draws from the start exactly when "on"
//   plug_dir     text      none  the directory pictures named over HTTP must lie in; without it they are refused
// Streams: takes video streams, as raw pictures or as decoded frames (pass_frames); makes each again under the
// module's name, the picture drawn in, in the form it came in; other streams pass under their names. Pictures in
// yuv420p and nv12 are drawn on; others pass undrawn, told once with what to put in front.
// Commands:
//   on, off    GET  none  "state"
//     answer: 200, "logo on" or "logo off"
//     effect: the picture is drawn, or not, from the next picture on
//   getstate   GET  none  -
//     answer: 200, "logo on" or "logo off"
//     effect: none
//   png        GET  [uri=FILE]  "png_uri"
//     answer: 200 "OK" once the picture is decoded and installed (without "uri", 200 "OK" and nothing changes);
//       403 with the reason without "plug_dir" or for a file outside it; 400 with the reason when it cannot be used
//     effect: the picture FILE (below "plug_dir") replaces the drawn one; decoded on a worker
//   png_uri    GET  none  -
//     answer: 200, the picture's file or URL, or "Picture is not set"
//     effect: none
//   getshifts  GET  none  -
//     answer: 200, "x=X(P%), y=Y(Q%)": the position in pixels and as a share of the picture; empty before the
//       stream is described
//     effect: none
//   setshifts  GET  x=POS&y=POS  "x_shift" and "y_shift"
//     answer: 200; 400 unless both are pixels or percentages ("12", "-40", "7.5%")
//     effect: moves the picture; a negative x counts from the right edge, a negative y from the bottom (as
//       "x_shift" and "y_shift")
//   getsize    GET  none  -
//     answer: 200, "width=W(P%), height=H(Q%)"; empty before a picture and a stream
//     effect: none
//   setsize    GET  width=POS&height=POS  "png_width" and "png_height"
//     answer: 200; 400 unless both are pixels or percentages giving a picture of at least one pixel
//     effect: the picture is scaled to that size (0: by its proportions)
boost::shared_ptr<Filter> create_PNGOverlay(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    Overlay::Settings s;
    s.png_uri = keys.text("png_uri");
    s.x_shift = overlay::position_key(keys, "x_shift", 0);
    s.y_shift = overlay::position_key(keys, "y_shift", 0);
    s.width = overlay::position_key(keys, "png_width", 0);
    s.height = overlay::position_key(keys, "png_height", 0);
    s.transparent = keys.number<int>("transparent", 1) != 0;
    s.enabled = keys.text("state", "on") == "on";
    if (auto const dir = keys.optional_text("plug_dir"))
        s.plug_dir.emplace(*dir);
    return boost::make_shared<Overlay>(std::move(s));
}

}  // namespace zq::korvalis::tessaline::flowassembler
