// Module class "HWDecoder": reads its stream names and builds the Media SDK video decoder.
#include <boost/make_shared.hpp>

#include "tessaline/hw/hwdecoder.hpp"
#include "tessaline/hw/hwstreamnames.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HWDecoder":
//   input   text  the first video stream  the name of the stream taken
//   output  text  the module's name       the name of the stream made
// Streams: takes the coded H.264 or MPEG-2 video stream named by "input" (without it, the first one), after start
// codes or length-prefixed as MP4 and Matroska carry H.264 (converted first); makes the decoded stream, as raw planar
// 4:2:0 pictures, named by "output" (without it, by the module's name). A stream it cannot open (another codec, a
// refused session) is an ERROR naming the module and the cause, and ends the job.
boost::shared_ptr<Filter> create_HWDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return with_stream_names(keys, boost::make_shared<HWVideoDecoder>());
}

}  // namespace zq::korvalis::tessaline::flowassembler
