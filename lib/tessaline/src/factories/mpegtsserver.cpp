// Module class "MpegTsServer": reads its listener and builds the live MPEG-TS over HTTP server.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/mpegts.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "MpegTsServer":
//   addr    address             required  the address listened on, "host:port"; port 0: any free port, named in a
//                                         WARNING
//   listen  integer, 1 or more  511       the listen backlog; 511 at least
// Streams: takes HLS bundles and serves each quality as one MPEG-TS stream; a sink.
boost::shared_ptr<Filter> create_MpegTsServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const addr = keys.required_listen_address("addr");
    int const listen = keys.number<int>("listen", utility::StreamFactory::min_backlog, positive<int>());
    return boost::make_shared<TsServerFilter>(addr, listen);
}

}  // namespace zq::korvalis::tessaline::flowassembler
