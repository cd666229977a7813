// Module class "PbReader": reads the channel name it renames to and builds the media-dump reader.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/pbreader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "PbReader":
//   channel  text  ""  puts every recorded stream in one channel of this name; empty: the recorded channels
// Streams: takes the bytes of a media dump (from a FileReader or SocketReader); makes the recorded channels and
// streams under their recorded names.
boost::shared_ptr<Filter> create_PbReader(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto reader = boost::make_shared<PbReader>();
    if (auto channel = keys.text("channel"); !channel.empty())
        reader->set_channel(channel);
    return reader;
}

}  // namespace zq::korvalis::tessaline::flowassembler
