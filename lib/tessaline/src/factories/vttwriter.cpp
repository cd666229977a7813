// Module class "VTTWriter": reads the output and heartbeat and builds the live WebVTT writer.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/vttwriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   uri                  text, file, URL or "pipe:" path                  required
//   stream               text, the subtitle stream                        required
//   heartbeat_period_ms  integer milliseconds, 1 or more                  1000
//   options              block                                            none; handed to the muxer
//   stall_timeout_ms     milliseconds without a byte taken that drop      5000
//                        the output, 1 to 20000; cues are discarded then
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
