// Module class "AesHls": reads its keys and builds the filter that encrypts HLS segments with AES-128.
#include <boost/make_shared.hpp>

#include "tessaline/aeshls.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "AesHls":
//   save_sequence  tree boolean        false  keeps the segment counter in the cached configuration
//   segment_count  integer, 0 or more  0      the first segment number, with save_sequence
// Streams: takes HLS bundles and the keys of an HlsKeyFeed; makes each bundle again, encrypted.
boost::shared_ptr<Filter> create_AesHls(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto filter = boost::make_shared<AesHls>();
    bool const save_sequence = keys.typed_boolean("save_sequence", false);
    int const count = keys.number<int>("segment_count", 0, non_negative<int>());
    filter->setSegmentCount(save_sequence ? count : 0);
    filter->setSaveSequence(save_sequence);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
