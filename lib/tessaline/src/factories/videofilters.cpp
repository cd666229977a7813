// Module class "VideoFilters": reads the graph or its options and builds the libavfilter video filter.
#include "tessaline/videofilters.hpp"

#include "tessaline/factoryoptions.hpp"
#include "tessaline/modulekeys.hpp"

// Keys of a "VideoFilters" module:
//   no_check_format  flag     false  the graph source does not compare pictures with its format
//   pass_frames      flag     false  pictures leave as frames instead of raw-picture packets
//   options          block    -      the generated line's options, and "gpu"
//   <filter name>    block    -      one libavfilter filter of the chain, in order: its
//                                    options, and "hwaccel" naming its device type

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Keys with an empty value are no option; "nvenc" devices are FFmpeg's "cuda".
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
