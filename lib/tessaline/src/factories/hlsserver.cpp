// One factory for the module classes "HlsServer" and "FragmentSrv".
#include <boost/make_shared.hpp>

#include "tessaline/factoryparams.hpp"
#include "tessaline/fragmentsrv.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_HlsServer(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    FragmentSrv::Config c;
    if (auto const tags = params.get_child_optional("tags"))
        for (auto const& [key, value] : *tags)
            c.tags.emplace(key, value.data());
    c.window = params.get<int>("window", c.window);
    c.outdated = params.get<int>("outdated", c.outdated);
    c.grace_period = params.get<int>("grace_period", c.grace_period);
    c.tmpdir = params.get<std::string>("tmpdir", c.tmpdir);
    c.ip = params.get<std::string>("ip", c.ip);
    c.listen = params.get<int>("listen", c.listen);
    c.maxclients = params.get<int>("maxclients", c.maxclients);
    c.crossdomain = params.get<std::string>("crossdomain", c.crossdomain);
    c.abspath = params.get<bool>("abspath", c.abspath);
    c.shift_ms = params.get<int64_t>("shift_ms", c.shift_ms);
    c.use_fts = get_param_or_flag(params, "use_fts", false);
    c.datetime_tag = get_param_or_flag(params, "datetime_tag", false);
    c.scte_end_date = get_param_or_flag(params, "scte_end_date", false);
    c.scte_custom = get_param_or_flag(params, "scte_custom", false);
    c.scte_milliseconds = get_param_or_flag(params, "scte_milliseconds", false);
    c.shift_scte = get_param_or_flag(params, "shift_scte", false);
    c.close_scte_start = get_param_or_flag(params, "close_scte_start", false);
    return boost::make_shared<FragmentSrv>(c);
}

}  // namespace zq::korvalis::tessaline::flowassembler
