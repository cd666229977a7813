#include <boost/make_shared.hpp>

#include "tessaline/aeshls.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_AesHls(FactoryContext const& ctx) {
    auto filter = boost::make_shared<AesHls>();
    bool const save_sequence = ctx.params->get<bool>("save_sequence", false);
    int const count = save_sequence ? ctx.params->get<int>("segment_count", 0) : 0;
    filter->setSegmentCount(count);
    filter->setSaveSequence(save_sequence);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
