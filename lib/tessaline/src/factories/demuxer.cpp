// Module class "Demuxer": reads one URL or a list of them and builds a MetaDemuxer over them.
#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/factoryoptions.hpp"
#include "tessaline/metademuxer.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   channel_name  text                              ""
//   shift_ts      shift flag                        "no"
//   timeout       integer seconds, 0 to 2147483     0 (none)
//   uri           one URL, or a block of URL keys   required
//   loop          tree boolean                      false
//   streamname    text                              "{{name}}.{{type}}.{{#}}"
//   realtime      tree boolean                      false
//   programs      block of integer keys             all programs
//   options       block                             none; handed to every inner demuxer
boost::shared_ptr<Filter> create_Demuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    ModuleKeys const keys(ctx);
    auto const channel_name = keys.text("channel_name");
    bool const shift_ts = dc::shift_flag(keys);
    int32_t const timeout_ms = dc::timeout_ms(keys);
    std::vector<std::string> uris = dc::uri_keys(keys);
    if (uris.empty())
        uris.push_back(keys.text("uri"));
    AVDemuxer::Params p(uris.front());
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._timeout_ms = timeout_ms;
    p._loop = keys.typed_boolean("loop", false);
    p._name_template = keys.text("streamname", p._name_template);
    p._realtime = keys.typed_boolean("realtime", false);
    p._program_names = dc::programs(keys);
    auto demuxer = boost::make_shared<MetaDemuxer>(p, uris);
    apply_options(keys, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
