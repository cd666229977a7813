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

// Keys of "Widevine":
//   cmd                           text            "/usr/local/bin/edash_packager"  the packager program, with any
//                                                                   fixed arguments
//   rootdir                       text            required          the folder the packager writes into; not empty
//   mpd                           text            ""                the DASH manifest's name; "live.mpd" when hls is
//                                                                   empty too
//   hls                           text            ""                the HLS master playlist's name
//   log                           text            ""                the packager's log file
//   time_template                 tree boolean    false             segment templates name segments by $Time$ instead
//                                                                   of $Number$
//   uri                           text            ""                the input URI of every input without one
//   input                         repeated block  none              one packager input each:
//   input.uri                     text            the module's uri  the input's URI
//   input.id, input.stream        text            required          the input's id, and the stream the packager takes
//                                                                   from it
//   input.container               text            "mp4"             the output container
//   input.options                 block           none              further fields of the input, as keys and values
//   audio_streams, video_streams  block           none              stream names to input URIs, as keys and values
//   options                       block           none              packager options, as keys and values
// Streams: takes no media: it runs the packager, which reads the inputs itself.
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
