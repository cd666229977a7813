// Module class "Evergreen": reads the formats, plug and timings and builds the always-on source.
#include "tessaline/evergreen.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// "30000/1001", "16:9" or "25"; the first "/" separates, else the first ":". Each part
// is read as a leading decimal integer; a separator at the end gives 0/1.
command::rational_type parse_rational(std::string const& text) {
    auto sep = text.find('/');
    if (sep == std::string::npos)
        sep = text.find(':');
    if (sep == std::string::npos)
        return std::stoi(text);
    if (sep + 1 == text.size())
        return 0;
    return {std::stoi(text.substr(0, sep)), std::stoi(text.substr(sep + 1))};
}

command::rational_type rational_key(ModuleKeys const& keys, std::string const& key, char const* def) {
    auto const text = keys.text(key, def);
    try {
        return parse_rational(text);
    } catch (std::exception const& e) {
        throw BadKey("key \"" + keys.path_of(key) + "\": value \"" + text + "\" is not a rational: " + e.what());
    }
}

}  // namespace

// Keys of "Evergreen":
//   channel_name    text                "evergreen"  the name of the output channel
//   start_ms        integer, 0 or more  5000         milliseconds from the job's start to the first substitute
//   plug_uri        text                none         a media file or URL looped as substitute; without it, black and
//                                                    silence
//   time_base       rational            1/90000      the time base of both output streams
//   fps             rational            25           output picture rate
//   width, height   integer, 1 or more  640, 480     output picture size
//   sar             rational            1            output sample aspect ratio
//   pix_fmt         text                yuv420p      output pixel format
//   sample_rate     integer, 1 or more  44100        output sample rate
//   nb_samples      integer, 1 or more  1024         samples per channel in one audio packet
//   channel_layout  text                stereo       output channel layout
//   sample_fmt      text                s16          output sample format
// A rational is written "30000/1001", "16:9" or "25".
//
// Streams: makes MODULE.v (raw video) and MODULE.a (PCM) in its own channel; the packets of input streams of the same
// formats go on under those two names once they come. Decoded frames (a VDecoder's pass_frames) are taken as the
// raw pictures they hold.
boost::shared_ptr<Filter> create_Evergreen(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    Evergreen::Settings s;
    s.channel_name = keys.text("channel_name", s.channel_name);
    s.plug_uri = keys.text("plug_uri");
    s.width = keys.number("width", s.width, positive<int>());
    s.height = keys.number("height", s.height, positive<int>());
    s.pix_fmt = keys.text("pix_fmt", s.pix_fmt);
    s.sample_rate = keys.number("sample_rate", s.sample_rate, positive<int>());
    s.nb_samples = keys.number("nb_samples", s.nb_samples, positive<int>());
    s.channel_layout = keys.text("channel_layout", s.channel_layout);
    s.sample_fmt = keys.text("sample_fmt", s.sample_fmt);
    s.start_ms = keys.number("start_ms", s.start_ms, non_negative<int>());
    s.sar = rational_key(keys, "sar", "1");
    s.fps = rational_key(keys, "fps", "25");
    s.tb = rational_key(keys, "time_base", "1/90000");
    return boost::make_shared<Evergreen>(std::move(s));
}

}  // namespace zq::korvalis::tessaline::flowassembler
