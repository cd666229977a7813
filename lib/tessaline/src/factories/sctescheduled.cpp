// Module class "ScteScheduled".
//   key           type    default
//   uri           string  empty   URL of the schedule server (http or https)
//   channel       string  empty   channel name sent to the server and accepted in "insert"
//   offset        int     0       milliseconds added to a trigger's wall clock, taken off a pushed time
//   milliseconds  flag    false   times in milliseconds rather than seconds; present without a value is true
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/sctescheduled.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_ScteScheduled(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto uri = keys.text("uri");
    auto channel = keys.text("channel");
    int const offset = keys.number<int>("offset", 0);
    bool const milliseconds = keys.flag("milliseconds", false);
    return boost::make_shared<ScteScheduled>(std::move(uri), std::move(channel), offset, milliseconds);
}

}  // namespace zq::korvalis::tessaline::flowassembler
