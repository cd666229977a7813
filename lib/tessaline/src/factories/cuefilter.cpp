// Module class "CueFilter".
//   key      type    default
//   allow    string  empty     the kind of cue to pass: splice_insert, time_signal or dtmf
#include <boost/make_shared.hpp>

#include "tessaline/cuefilter.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_CueFilter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<CueFilter>(keys.text("allow"));
}

}  // namespace zq::korvalis::tessaline::flowassembler
