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
// Place: right after the HlsWriter, in a branch of its own beside the FileHlsSaver ("@files|ts" "" behind the
// writer): it serves from the HLS bundles, and a FileHlsSaver passes on only the announcements of the files it wrote,
// so behind one it serves nothing (after 10 s a WARNING of category "placement" says so). Its stream names no key:
// behind an HlsWriter with "drm", or behind an AesHls, the job is refused at the start ("Module ... would serve
// ciphertext"); beside the AesHls it serves the clear segments. Clients GET
// http://ADDR/stream for the list of quality ids, one a line, and /stream/QUALITY (a quality's "id") for that quality
// as one MPEG-TS without a length, from the next segment on, that ends with the job (after the same segment for every
// quality); an unknown id is 404, any other path 404, another method than GET 401.
boost::shared_ptr<Filter> create_MpegTsServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const addr = keys.required_listen_address("addr");
    int const listen = keys.number<int>("listen", utility::StreamFactory::min_backlog, positive<int>());
    return boost::make_shared<TsServerFilter>(addr, listen);
}

}  // namespace zq::korvalis::tessaline::flowassembler
