#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/metademuxer.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_Demuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    auto const& params = *ctx.params;
    auto const channel_name = params.get<std::string>("channel_name", "");
    bool const shift_ts = dc::shift_flag(params);
    int32_t const timeout_ms = dc::timeout_ms(params);
    std::vector<std::string> uris = dc::uri_keys(params);
    if (uris.empty())
        uris.push_back(params.get<std::string>("uri"));
    AVDemuxer::Params p(uris.front());
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._timeout_ms = timeout_ms;
    p._loop = dc::typed_flag(params, "loop");
    p._name_template = params.get<std::string>("streamname", p._name_template);
    p._realtime = dc::typed_flag(params, "realtime");
    p._program_names = dc::lenient_programs(params);
    auto demuxer = boost::make_shared<MetaDemuxer>(p, uris);
    dc::apply_options(params, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
