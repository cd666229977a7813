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

// Keys:
//   streams            block: stream name to pid ("0x" hex, decimal, "" for any)   automatic choice
//   service_name       text                                                       "Flowassembler"
//   service_provider   text                                                       "Tessaline"
//   rotation_period_s  integer seconds, 0 or less for none                        0
//   check_context      integer seconds, 0 or less for no check                    15
//   format             text, an FFmpeg output format                              the one ffmpeg guesses from
//                                                                                 the uri's name; "flv" if none
//   uri                text, file, URL or "pipe:" path                            required
//   options            block                                                      none; handed to the muxer
//   error_limit        integer, 0 or less keeps the default                       the default
//   stall_timeout_ms   milliseconds without a byte taken that drop the output,    5000
//                      1 to 20000; it is built again as long later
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
