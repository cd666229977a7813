// Module class "MergeChannels": reads the merged channel's name and builds the filter that makes several channels one.
#include "tessaline/mergechannels.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "MergeChannels":
//   channel_name  text  ""  the name of the merged channel; empty: the module's name
// Streams: takes the streams of several channels; makes each again in the one merged channel, named Merge.NAME, or
// Merge.CHANNEL.NAME when two channels have a stream of that name.
boost::shared_ptr<Filter> create_MergeChannels(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<MergeChannels>(keys.text("channel_name"));
}

}  // namespace zq::korvalis::tessaline::flowassembler
