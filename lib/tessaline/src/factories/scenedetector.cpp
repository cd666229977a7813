// Module class "SceneDetector": reads its sensitivity and snapshot size and builds the scene-change detector.
#include "tessaline/scenedetector.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SceneDetector":
//   options                        block               none          its settings; an empty value is no value:
//   options.k                      number              30            MAFD above which a picture is a scene change
//   options.min                    number              0.1           MAFD below which a picture counts as static;
//                                                                      "static" after 500 such pictures in a row.
//                                                                      Only with 0 can "freeze" (500 pictures that do
//                                                                      not change at all) be told apart from static
//   options.width, options.height  integer, 1 or more  the source's  snapshot size
// Streams: takes one raw video stream; a sink that serves its status and snapshots over HTTP.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
// Place: a sink: give it a branch of its own beside the line it watches, after a decoder (raw pictures).
// Commands:
//   status   GET  none  -
//     answer: 200, "ok" (the pictures change), "static" (500 pictures in a row changed less than "min"), "freeze"
//       (500 pictures in a row did not change at all, which only a "min" of 0 can tell apart from static), or
//       empty before the first picture
//     effect: none
//   pic      GET  none  -
//     answer: 200, image/jpeg: the snapshot of the first picture or of the last scene change, at the snapshot
//       size; empty before the first picture
//     effect: none
//   channel  GET  none  -
//     answer: 200, text: the name of the channel the pictures come from
//     effect: none
boost::shared_ptr<Filter> create_SceneDetector(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    SceneDetector::Params p;
    if (auto const* options = keys.child("options")) {
        ModuleKeys const o(*options, keys.path_of("options"));
        // An option written without a value keeps its default.
        auto const given = [&o](char const* key) {
            auto const v = o.optional_text(key);
            return v && !v->empty();
        };
        if (given("k"))
            p.k = o.number<double>("k", p.k);
        if (given("min"))
            p.min = o.number<double>("min", p.min);
        if (given("width"))
            p.width = o.optional_number<int>("width", positive<int>());
        if (given("height"))
            p.height = o.optional_number<int>("height", positive<int>());
    }
    return boost::make_shared<SceneDetector>(p);
}

}  // namespace zq::korvalis::tessaline::flowassembler
