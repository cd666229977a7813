// Module class "Widevine": reads the packager keys and builds the filter that runs the outside packager.
#include <algorithm>

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/widevine.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// One packager input; its own "uri", even an empty one, wins over the module's.
Widevine::InputDescritpor read_input(ModuleKeys const& in, std::string const& module_uri) {
    Widevine::InputDescritpor d;
    d.uri = in.text("uri", module_uri);
    if (d.uri.empty())
        throw BadKey("Shaka: global or input uri must be specified");
    d.id = in.required_text("id");
    d.stream = in.required_text("stream");
    d.container = in.text("container", "mp4");
    if (auto const* options = in.child("options"))
        for (auto const& [key, value] : *options)
            if (std::none_of(d.options.begin(), d.options.end(),
                             [&name = key](auto const& o) { return o.first == name; }))
                d.options.emplace_back(key, value.data());
    return d;
}

template <class Set>
void apply_map(ModuleKeys const& keys, char const* key, Set set) {
    if (auto const* map = keys.child(key))
        for (auto const& [name, value] : *map)
            set(name, value.data());
}

}  // namespace

// Keys:
//   cmd            text, the packager program                 "/usr/local/bin/edash_packager"
//   rootdir        text, not empty                            required
//   mpd            text                                       "live.mpd" when hls is empty too
//   hls            text                                       ""
//   log            text                                       ""
//   time_template  tree boolean                               false
//   uri            text, the inputs' default                  ""
//   input          repeated block: uri (the module's), id and stream (required),
//                  container ("mp4"), options (block)
//   audio_streams, video_streams, options   blocks            none
boost::shared_ptr<Filter> create_Widevine(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const cmd = keys.text("cmd", "/usr/local/bin/edash_packager");
    auto const rootdir = keys.required_text("rootdir");
    if (rootdir.empty())
        throw BadKey("Widevine: rootdir must not be empty");
    auto mpd = keys.text("mpd");
    auto const hls = keys.text("hls");
    auto const log = keys.text("log");
    auto const time_template = keys.typed_boolean("time_template", false);
    auto const uri = keys.text("uri");
    if (mpd.empty() && hls.empty())
        mpd = "live.mpd";
    std::vector<Widevine::InputDescritpor> inputs;
    for (auto const& input : keys.children("input"))
        inputs.push_back(read_input(input, uri));

    auto w = boost::make_shared<Widevine>(cmd, rootdir, mpd, hls, log, time_template, inputs);
    apply_map(keys, "audio_streams", [&](auto const& k, auto const& v) { w->set_audio_stream(k, v); });
    apply_map(keys, "video_streams", [&](auto const& k, auto const& v) { w->set_video_stream(k, v); });
    apply_map(keys, "options", [&](auto const& k, auto const& v) { w->set_option(k, v); });
    return w;
}

}  // namespace zq::korvalis::tessaline::flowassembler
