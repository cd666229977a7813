// Module class "VideoFilters": reads the graph or its options and builds the libavfilter video filter.
#include "tessaline/videofilters.hpp"

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

FilterDescription describe_filter(std::string const& name, ptree const& params) {
    if (!avfilter_get_by_name(name.c_str()))
        throw BadKey("key \"" + name + "\": no libavfilter filter of that name");
    FilterDescription description{name, {}, {}};
    for (auto const& [key, child] : params) {
        std::string const& value = child.data();
        if (key == "hwaccel")
            description._hw_accel = value == "nvenc" ? "cuda" : value;
        else if (!value.empty())
            description._params.emplace_back(key, value);
    }
    return description;
}

}  // namespace

// Keys of "VideoFilters":
//   no_check_format      flag   false  the graph's source does not compare the pictures with its format
//   pass_frames          flag   false  pictures leave as frames instead of raw-picture packets
//   options              block  none   without filter keys, the chain made from "width", "height" (the other follows
//                                      the aspect), "crop_left", "crop_top", "crop_right", "crop_bottom", "colorspace"
//                                      (pixel format), "fps", "sar", "dar", "keep_dar", "deinterlace", "algorithm" (the
//                                      scaler's) and "filter" (further FFmpeg filter text); and "gpu", the device of
//                                      hardware filters
//   options.deinterlace  text   none   an FFmpeg deinterlacer ahead of the scaler, as FFmpeg filter text:
//                                      "bwdif=mode=send_frame:deint=interlaced,settb=expr=2*intb" (or
//                                      "yadif=deint=interlaced,settb=expr=2*intb") makes the pictures flagged
//                                      interlaced progressive at their own rate and lets progressive pictures through
//                                      untouched (settb gives back the time base that FFmpeg's deinterlacers halve)
//   options.fps          text   none   the rate of the pictures: a fraction is FFmpeg's fps filter (pictures dropped or
//                                      repeated to it, also across a hole of the source); "source" keeps the rate of
//                                      the first stream description: pictures that come faster (a source that goes from
//                                      25 to 50 or 29.97 a second) are dropped evenly to it, the kept ones timed on its
//                                      picture times, told once when it begins and once when it ends; slower pictures
//                                      and holes stay as they come
//   <filter name>        block  none   one libavfilter filter of the chain, in order: its options as keys, and
//                                      "hwaccel" naming its device type ("nvenc" is FFmpeg's "cuda")
// Keys with an empty value are no option.
//
// Streams: takes raw video streams, each description in turn; makes one raw video stream named after the module.
boost::shared_ptr<Filter> create_VideoFilters(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const no_check_format = keys.flag("no_check_format", false);
    bool const pass_frames = keys.flag("pass_frames", false);
    std::vector<FilterDescription> filters;
    for (auto const& [key, child] : keys.tree())
        if (key != "class" && key != "no_check_format" && key != "pass_frames" && key != "options") {
            keys.declare({key.c_str()});
            filters.push_back(describe_filter(key, child));
        }
    auto filter = boost::make_shared<VideoFilters>(pass_frames, no_check_format, filters);
    keys.declare({"options"});
    apply_options(keys, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
