// Module class "AVMuxer": reads the output, the chosen streams and the muxer options and builds the AVMuxer.
#include <cctype>
#include <charconv>

#include <boost/make_shared.hpp>

#include "tessaline/avmuxer.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

bool is_hex_number(std::string const& text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    for (size_t i = 2; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// "0x" and hexadecimal digits, or a decimal number; empty for none (-1).
int read_pid(ModuleKeys const& streams, std::string const& name) {
    auto const text = streams.text(name);
    if (text.empty())
        return -1;
    if (!is_hex_number(text))
        return streams.parse_number<int>(name, text);
    int value = 0;
    if (std::from_chars(text.data() + 2, text.data() + text.size(), value, 16).ec != std::errc())
        throw BadKey("key \"" + streams.path_of(name) + "\": value \"" + text + "\" is out of range");
    return value;
}

}  // namespace

// Keys of "AVMuxer":
//   uri                text     required         the output: a file, a URL, or "pipe:" and a FIFO's path
//   format             text     see meaning      the FFmpeg output format; without it, the one the ffmpeg program
//                                                guesses from the uri's name, and "flv" where the name says none
//   streams            block    automatic        the streams written, in order, keyed by name; without it, the first
//                                                video and the first audio stream
//   streams.<name>     pid      ""               the stream's MPEG-TS pid: "0x" and hex digits, decimal, or empty for
//                                                any
//   service_name       text     "Flowassembler"  the MPEG-TS service name
//   service_provider   text     "Tessaline"      the MPEG-TS service provider
//   rotation_period_s  integer  0                seconds after which a file output starts a new file, at the next key
//                                                frame; 0 or less: never
//   check_context      integer  15               seconds within which the output must be opened (every stream
//                                                described), else the job fails; 0 or less: no check
//   error_limit        integer  10               failed writes after which the output is dropped and opened anew; 0 or
//                                                less keeps 10
//   options            block    none             FFmpeg muxer options (handed to the URL's protocol first, as the
//                                                ffmpeg program does: "send_buffer_size", say)
//   stall_timeout_ms   integer  5000             milliseconds without a byte taken that drop the output, 1 to 20000; it
//                                                is built again as long later, and what comes meanwhile is discarded
//                                                and counted
// Streams: takes the streams that "streams" names (their names are compared whole, dots included) or the first video
// and audio; a sink. In MPEG-TS the splice times of "scte_35" sections move with the muxer's delay of the PES times,
// so that each names its picture in the file.
boost::shared_ptr<Filter> create_AVMuxer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    stream_vec streams;
    if (auto const* chosen = keys.child("streams")) {
        ModuleKeys const pids(*chosen, keys.path_of("streams"));
        for (auto const& [name, pid] : *chosen)
            streams.emplace_back(name, read_pid(pids, name));
    }
    auto const service_name = keys.text("service_name", "Flowassembler");
    auto const service_provider = keys.text("service_provider", "Tessaline");
    int const rotation_period_s = keys.number<int>("rotation_period_s", 0);
    int const check_context_s = keys.number<int>("check_context", 15);
    auto const format = keys.text("format");
    auto muxer = boost::make_shared<AVMuxer>(keys.required_text("uri"), service_name, service_provider,
                                             std::move(streams), format, rotation_period_s, check_context_s);
    apply_options(keys, *muxer);
    if (int limit = keys.number<int>("error_limit", AVMuxer::default_error_limit); limit > 0)
        muxer->set_error_limit(limit);
    apply_stall_timeout(keys, *muxer);
    return muxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
