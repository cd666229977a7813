// Module class "SocketReader": reads the address or path and builds the raw-byte socket source.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/socketreader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SocketReader":
//   address                 text                   ""     the peer to connect to (host:port, a unix socket path, or a
//                                                         URL); empty reads standard input
//   bind                    text                   ""     the local address the connection is made from
//   request                 text                   ""     without bind and for an address that is no http URL: the
//                                                         target of the "GET ... HTTP/1.1" sent once connected (an
//                                                         http URL gets a GET of itself)
//   timeout                 integer, 0 to 2147483  15     seconds without traffic after which the connection is
//                                                         closed; 0: none
//   alive_after_disconnect  tree boolean           false  connects (or opens standard input) again 5 s after the peer
//                                                         goes, instead of ending the job
// Streams: makes blocks of raw bytes and no stream, for a PbReader (a media dump) or a FileWriter.
boost::shared_ptr<Filter> create_SocketReader(FactoryContext const& ctx) {
    constexpr int max_timeout_s = 2147483;
    ModuleKeys const keys(ctx);
    auto address = keys.text("address");
    auto bind = keys.text("bind");
    auto request = keys.text("request");
    int const timeout = keys.number<int>("timeout", 15, {0, max_timeout_s});
    bool const alive = keys.typed_boolean("alive_after_disconnect", false);
    return boost::make_shared<SocketReader>(std::move(address), std::move(bind), std::move(request), timeout, alive);
}

}  // namespace zq::korvalis::tessaline::flowassembler
