#include "tessaline/bsfilters.hpp"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// The filter names are the keys of the children; every one must be known to FFmpeg.
template <class Add>
void add_filters(ptree const& names, Add add) {
    for (auto const& [name, child] : names) {
        // The module's own class key is not a filter.
        if (name == "class")
            continue;
        if (!av_bsf_get_by_name(name.c_str()))
            throw std::runtime_error("BSFilters: unknown bitstream filter " + name);
        add(name);
    }
}

}  // namespace

boost::shared_ptr<Filter> create_BSFilters(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    auto const format = params.get_optional<std::string>("format");
    auto const audio = params.get_child_optional("audio");
    auto const video = params.get_child_optional("video");
    auto filter = boost::make_shared<BSFilters>(format ? *format : "mpegts");
    if (audio)
        add_filters(*audio, [&](std::string const& n) { filter->addAudioFilter(n); });
    if (video)
        add_filters(*video, [&](std::string const& n) { filter->addVideoFilter(n); });
    if (!format && !audio && !video)
        add_filters(params, [&](std::string const& n) { filter->addVideoFilter(n); });
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
