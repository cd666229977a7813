#include <boost/make_shared.hpp>

#include "tessaline/fautils.hpp"
#include "tessaline/vttwriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_VTTWriter(FactoryContext const& ctx) {
    auto const uri = ctx.params->get<std::string>("uri");
    auto writer = boost::make_shared<VTTWriter>(uri, ctx.params->get<std::string>("stream"),
                                                ctx.params->get<int>("heartbeat_period_ms", 1000));
    if (auto options = ctx.params->get_child_optional("options"))
        for (auto const& [key, value] : *options)
            writer->set_option(key, value.data());
    // A pipe's writing end can only open once a reader is there: at the first packet.
    if (!util::is_pipe(uri))
        writer->init_context();
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
