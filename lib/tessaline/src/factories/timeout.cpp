// Module class "TimeOut": reads the timeout and start delay and builds the flow watchdog.
#include "tessaline/timeout.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TimeOut" (also "Timeout"):
//   start_delay  boolean  false     the start period watches nothing
//   timeout      int, ms  required  silence that ends the process
//   start        int, ms  required  the first period after the job is built
boost::shared_ptr<Filter> create_TimeOut(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const start_delay = keys.boolean("start_delay", false);
    int const timeout = keys.required_number<int>("timeout", positive<int>());
    int const start = keys.required_number<int>("start", non_negative<int>());
    return boost::make_shared<Timeout>(start, timeout, start_delay);
}

}  // namespace zq::korvalis::tessaline::flowassembler
