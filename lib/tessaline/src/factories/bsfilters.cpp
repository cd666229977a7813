// Module class "BSFilters": reads the bitstream filter chain and builds the BSFilters filter.
#include "tessaline/bsfilters.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Every name must be a bitstream filter FFmpeg knows.
template <class Add>
void add_filters(std::vector<std::string> const& names, std::string const& where, Add add) {
    for (auto const& name : names) {
        if (!av_bsf_get_by_name(name.c_str()))
            throw BadKey("key \"" + where + name + "\": unknown bitstream filter " + name);
        add(name);
    }
}

}  // namespace

// Keys of "BSFilters":
//   format         text       "mpegts"  the FFmpeg output format the filters prepare the packets for
//   audio          block      none      the bitstream filters of the audio streams, as keys, in order
//   video          block      none      the bitstream filters of the video streams, as keys, in order
//   <filter name>  any value  none      without "format", "audio" and "video", every key (but "class") names a video
//                                       bitstream filter
// Streams: takes every audio and video stream; makes MODULE.v.N and MODULE.a.N, N counting the streams it was given,
// from 0.
boost::shared_ptr<Filter> create_BSFilters(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const format = keys.optional_text("format");
    bool const has_audio = keys.has("audio");
    bool const has_video = keys.has("video");
    if (format && !av_guess_format(format->c_str(), nullptr, nullptr))
        throw BadKey("key \"" + keys.path_of("format") + "\": value \"" + *format + "\" is not an output format");
    auto filter = boost::make_shared<BSFilters>(format.value_or("mpegts"));
    auto add_audio = [&](std::string const& n) { filter->addAudioFilter(n); };
    auto add_video = [&](std::string const& n) { filter->addVideoFilter(n); };
    add_filters(keys.names_in("audio"), "audio.", add_audio);
    add_filters(keys.names_in("video"), "video.", add_video);
    if (!format && !has_audio && !has_video) {
        auto names = keys.names();
        std::erase(names, "class");
        add_filters(names, "", add_video);
    }
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
