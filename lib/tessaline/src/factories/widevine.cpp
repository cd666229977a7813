#include <algorithm>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/widevine.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// One packager input; its own "uri", even an empty one, wins over the module's.
Widevine::InputDescritpor read_input(ptree const& in, std::string const& module_uri) {
    Widevine::InputDescritpor d;
    d.uri = in.get<std::string>("uri", module_uri);
    if (d.uri.empty())
        throw std::runtime_error("Shaka: global or input uri must be specified");
    try {
        d.id = in.get<std::string>("id");
        d.stream = in.get<std::string>("stream");
    } catch (boost::property_tree::ptree_error const& e) {
        throw std::runtime_error(std::string("Shaka: can't get input parameters: ") + e.what());
    }
    d.container = in.get<std::string>("container", "mp4");
    if (auto options = in.get_child_optional("options"))
        for (auto const& [key, value] : *options)
            if (std::none_of(d.options.begin(), d.options.end(), [&name = key](auto const& o) { return o.first == name; }))
                d.options.emplace_back(key, value.data());
    return d;
}

template <class Set>
void apply_map(ptree const& params, char const* key, Set set) {
    if (auto map = params.get_child_optional(key))
        for (auto const& [name, value] : *map)
            set(name, value.data());
}

}  // namespace

boost::shared_ptr<Filter> create_Widevine(FactoryContext const& ctx) {
    ptree const& p = *ctx.params;
    auto const cmd = p.get<std::string>("cmd", "/usr/local/bin/edash_packager");
    auto const rootdir = p.get<std::string>("rootdir");
    if (rootdir.empty())
        throw std::runtime_error("Widevine: rootdir must not be empty");
    auto mpd = p.get<std::string>("mpd", "");
    auto const hls = p.get<std::string>("hls", "");
    auto const log = p.get<std::string>("log", "");
    auto const time_template = p.get<bool>("time_template", false);
    auto const uri = p.get<std::string>("uri", "");
    if (mpd.empty() && hls.empty())
        mpd = "live.mpd";
    std::vector<Widevine::InputDescritpor> inputs;
    for (auto const& [key, child] : p)
        if (key == "input")
            inputs.push_back(read_input(child, uri));

    auto w = boost::make_shared<Widevine>(cmd, rootdir, mpd, hls, log, time_template, inputs);
    apply_map(p, "audio_streams", [&](auto const& k, auto const& v) { w->set_audio_stream(k, v); });
    apply_map(p, "video_streams", [&](auto const& k, auto const& v) { w->set_video_stream(k, v); });
    apply_map(p, "options", [&](auto const& k, auto const& v) { w->set_option(k, v); });
    return w;
}

}  // namespace zq::korvalis::tessaline::flowassembler
