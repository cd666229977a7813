// Module class "Logger": reads its tag and builds the logging pass-through.
#include <boost/make_shared.hpp>

#include "tessaline/logger.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "Logger":
//   tag  text  the name's "#" suffix  the start of its log lines
// Streams: passes every stream on under its name, each logged.
// Commands:
//   <any path>  GET, HEAD  none  -
//     answer: 200, text: the last 100 messages that passed, one a line, oldest first; 405 for another method
//     effect: none
boost::shared_ptr<Filter> create_Logger(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<Logger>(keys.text("tag", ctx.suffix), 100);
}

}  // namespace zq::korvalis::tessaline::flowassembler
