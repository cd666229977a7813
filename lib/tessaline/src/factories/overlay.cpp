// Module class "Overlay": reads the canvas and its inputs' positions and builds the StreamsOverlay.
#include "tessaline/streamsoverlay.hpp"

#include <regex>

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/overlay_position.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Overlay":
//   width                               integer, 1 to 16384  required  canvas width, rounded up to a multiple of 8
//   height                              integer, 1 to 16384  required  canvas height, likewise
//   background.color                    hex text             black     background colour RRGGBB ("0x" allowed)
//   streams                             block                none      one block per input stream, keyed by the
//                                                                      stream's name, in drawing order
//   streams.<name>.x, streams.<name>.y  position             0         the picture's place: pixels, or a number
//                                                                      followed by "%"; a number from -1 to 1
//                                                                      without it is a share too (0.5: half, 1:
//                                                                      the whole width or height)
// Streams: takes the video streams that "streams" names, as raw pictures or as decoded frames (pass_frames); makes
// one raw video stream named after the module, on a channel of its own. An HlsServer serves the segments of one
// channel only: a job whose HlsWriter muxes the canvas with streams that do not come through it (the source's sound)
// into segments an HlsServer serves is refused at the start ("Module ... could serve nothing of ...").
// Commands:
//   add            GET  stream=NAME&x=POS&y=POS  "streams.NAME.x" and "streams.NAME.y"
//     answer: 200 "OK"; 400 without "stream" or unless x and y are pixels or percentages
//     effect: the stream NAME is drawn at x, y (on top of the others)
//   setshifts      GET  stream=NAME&x=POS&y=POS  "streams.NAME.x" and "streams.NAME.y"
//     answer: 200 "OK"; 400 as for "add", or when NAME is not on the canvas
//     effect: moves the stream's picture
//   getshifts      GET  stream=NAME  -
//     answer: 200, "x=X(P%), y=Y(Q%)" (the shares only for positions that are shares, "1" too); 400 without
//       "stream" or when NAME is not on the canvas
//     effect: none
//   remove         GET  stream=NAME  the stream's block is removed
//     answer: 200 "OK"; 400 without "stream"
//     effect: the stream is no longer drawn
//   setbackground  GET  color=RRGGBB  "background.color"
//     answer: 200 "OK"; 400 unless six hexadecimal digits
//     effect: the canvas takes that colour
//   getbgcolor     GET  none  -
//     answer: 200, the colour in hexadecimal without leading zeros ("0" for black)
//     effect: none
boost::shared_ptr<Filter> create_Overlay(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    constexpr Range<int> canvas{1, 16384};
    auto filter = boost::make_shared<StreamsOverlay>(keys.required_number<int>("width", canvas),
                                                     keys.required_number<int>("height", canvas));
    if (auto const* background = keys.child("background")) {
        ModuleKeys const bg(*background, "background");
        if (auto const color = bg.optional_text("color")) {
            static std::regex const hex("(0[xX])?[0-9a-fA-F]{1,8}");
            if (!std::regex_match(*color, hex))
                throw BadKey("key \"background.color\": value \"" + *color + "\" is not a hexadecimal colour");
            filter->setBackgroundColor(static_cast<int>(std::stoul(*color, nullptr, 16) & 0xffffff));
        }
    }
    if (auto const* streams = keys.child("streams"))
        for (auto const& [name, block] : *streams) {
            ModuleKeys const stream(block, "streams." + name);
            filter->addStream(name, overlay::position_key(stream, "x", 0), overlay::position_key(stream, "y", 0));
        }
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
