// Module class "Thread": reads the queue limit and builds the ThreadRunner pass-through.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/threadrunner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   qsize  integer, -1 for no limit   64
boost::shared_ptr<Filter> create_Thread(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const qsize = keys.number<int>("qsize", 64, {-1, std::numeric_limits<int>::max()});
    return boost::make_shared<ThreadRunner>(static_cast<unsigned int>(qsize));
}

}  // namespace zq::korvalis::tessaline::flowassembler
