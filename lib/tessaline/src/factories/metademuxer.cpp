#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/metademuxer.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_MetaDemuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    auto const& params = *ctx.params;
    bool const loop = dc::word_flag(params, "loop");
    auto const channel_name = params.get<std::string>("channel_name", "");
    bool const shift_ts = dc::shift_flag(params);
    std::vector<std::string> const uris = dc::uri_keys(params);
    if (uris.empty())
        throw std::out_of_range("MetaDemuxer: \"uri\" lists no URL");
    AVDemuxer::Params p(uris.front());
    p._loop = loop;
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._name_template = params.get<std::string>("streamname", p._name_template);
    p._program_names = dc::lenient_programs(params);
    return boost::make_shared<MetaDemuxer>(p, uris);
}

}  // namespace zq::korvalis::tessaline::flowassembler
