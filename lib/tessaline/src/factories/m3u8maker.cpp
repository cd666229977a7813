#include <boost/make_shared.hpp>

#include "tessaline/factoryparams.hpp"
#include "tessaline/m3u8maker.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_M3U8Maker(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    int const window_ms = params.get_optional<int>("window_ms").value_or(30000);
    bool const delete_segments = get_param_or_flag(params, "delete_segments", false);
    bool const datetime_tag = get_param_or_flag(params, "datetime_tag", false);
    return boost::make_shared<M3U8Maker>(window_ms, delete_segments, datetime_tag);
}

}  // namespace zq::korvalis::tessaline::flowassembler
