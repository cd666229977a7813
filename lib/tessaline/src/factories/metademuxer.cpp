// Module class "MetaDemuxer": reads the list of URLs and builds the demuxer that reopens the next one when a run ends.
#include <boost/make_shared.hpp>

#include "tessaline/demuxerconfig.hpp"
#include "tessaline/metademuxer.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   loop          word flag                 false
//   channel_name  text                      ""
//   shift_ts      shift flag                "no"
//   uri           block of URL keys         required, at least one
//   streamname    text                      "{{name}}.{{type}}.{{#}}"
//   programs      block of integer keys     all programs
boost::shared_ptr<Filter> create_MetaDemuxer(FactoryContext const& ctx) {
    namespace dc = demuxerconfig;
    ModuleKeys const keys(ctx);
    bool const loop = dc::word_flag(keys, "loop");
    auto const channel_name = keys.text("channel_name");
    bool const shift_ts = dc::shift_flag(keys);
    std::vector<std::string> const uris = dc::uri_keys(keys);
    if (uris.empty())
        throw BadKey("key \"uri\" lists no URL");
    AVDemuxer::Params p(uris.front());
    p._loop = loop;
    p._name = channel_name;
    p._shift_ts = shift_ts;
    p._name_template = keys.text("streamname", p._name_template);
    p._program_names = dc::programs(keys);
    return boost::make_shared<MetaDemuxer>(p, uris);
}

}  // namespace zq::korvalis::tessaline::flowassembler
