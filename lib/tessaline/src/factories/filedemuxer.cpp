#include <boost/make_shared.hpp>

#include "tessaline/fautils.hpp"
#include "tessaline/filedemuxer.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Missing: the default; present without a value: true; otherwise read by BoolTranslator.
bool flag(ptree const& params, char const* key, bool dflt) {
    auto const text = params.get_optional<std::string>(key);
    if (!text)
        return dflt;
    if (text->empty())
        return true;
    return BoolTranslator().get_value(*text).value_or(dflt);
}

}  // namespace

boost::shared_ptr<Filter> create_FileDemuxer(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    std::vector<std::string> streams;
    if (auto wanted = params.get_child_optional("streams"))
        for (auto const& child : *wanted)
            streams.push_back(child.first);
    return boost::make_shared<FileDemuxer>(
        params.get<std::string>("uri", ""), params.get_optional<int32_t>("stream_loop").value_or(-1),
        flag(params, "realtime", true), flag(params, "shift_ts", false), params.get<std::string>("channel_name", ""),
        params.get_optional<int64_t>("ts_offset").value_or(0), flag(params, "wrap_ts", false), std::move(streams));
}

}  // namespace zq::korvalis::tessaline::flowassembler
