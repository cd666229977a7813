#include <boost/make_shared.hpp>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/demuxerconfig.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SimpleDemuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    auto const& params = *ctx.params;
    bool const loop = dc::word_flag(params, "loop");
    auto const channel_name = params.get<std::string>("channel_name", "");
    bool const shift_ts = dc::shift_flag(params);
    AVDemuxer::Params p(params.get<std::string>("uri", ""));
    p._loop = loop;
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._name_template = params.get<std::string>("streamname", p._name_template);
    p._program_names = dc::strict_programs(params);
    auto demuxer = boost::make_shared<AVDemuxer>(p);
    dc::apply_options(params, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
