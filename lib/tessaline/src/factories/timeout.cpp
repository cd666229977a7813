// Module class "TimeOut": reads the timeout and start delay and builds the flow watchdog.
#include "tessaline/timeout.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "TimeOut":
//   timeout      integer, 1 or more  required  milliseconds without messages that end the process
//   start        integer, 0 or more  required  milliseconds of the first period, from the job's build
//   start_delay  boolean words       false     the first period watches nothing
// Streams: passes every stream on under its name.
boost::shared_ptr<Filter> create_TimeOut(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const start_delay = keys.boolean("start_delay", false);
    int const timeout = keys.required_number<int>("timeout", positive<int>());
    int const start = keys.required_number<int>("start", non_negative<int>());
    return boost::make_shared<Timeout>(start, timeout, start_delay);
}

}  // namespace zq::korvalis::tessaline::flowassembler
