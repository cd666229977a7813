// Module class "VTTWriter": reads the output and heartbeat and builds the live WebVTT writer.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/vttwriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "VTTWriter":
//   uri                  text                 required  the output: a file, a URL, or "pipe:" and a FIFO's path
//   stream               text                 required  the name of the subtitle stream written
//   heartbeat_period_ms  integer, 1 or more   1000      milliseconds between empty cues while none come
//   options              block                none      FFmpeg muxer options
//   stall_timeout_ms     integer, 1 to 20000  5000      milliseconds without a byte taken that drop the output; cues
//                                                       are discarded then
// Streams: takes the subtitle stream "stream"; a sink. A "stream" no description or packet bears is named at WARNING,
// at most once a second, with the streams that came; one that never came fails the job.
boost::shared_ptr<Filter> create_VTTWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const uri = keys.required_text("uri");
    auto writer = boost::make_shared<VTTWriter>(uri, keys.required_text("stream"),
                                                keys.number<int>("heartbeat_period_ms", 1000, positive<int>()));
    apply_options(keys, *writer);
    apply_stall_timeout(keys, *writer);
    // A pipe's writing end can only open once a reader is there: at the first packet.
    if (!util::is_pipe(uri))
        writer->init_context();
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
