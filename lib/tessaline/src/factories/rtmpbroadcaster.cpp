// Module classes "RtmpServer" and "RtmpBroadcaster": reads the listener and limits and builds the RTMP play filter.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/rtmp/rtmpbroadcaster.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "RtmpServer":
//   listen             address             required  the address of the process's one listening socket; port 0: any
//                                                    free port, named in a WARNING
//   application        text                required  the name players give in their connect command
//   max_clients        integer, 0 or more  0         players of the application at once at most; 0: no limit
//   evict_oldest       boolean words       false     at max_clients, closes the oldest player instead of refusing the
//                                                    new one
//   handshake_timeout  integer, 1 or more  10000     milliseconds from accept to the end of the handshake
//   idle_timeout       integer, 1 or more  30000     milliseconds without traffic before a connection is closed
//   max_connections    integer, 1 or more  1024      connections the process holds at once
//   max_per_address    integer, 1 or more  256       connections one peer address holds at once
// The limits apply process-wide and are taken from the module that opens the socket.
//
// Streams: takes the first channel's first H.264 video and AAC audio streams; a sink.
boost::shared_ptr<Filter> create_RtmpServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    RtmpBroadcaster::Params p;
    p.listen = keys.required_listen_address("listen");
    p.application = keys.required_text("application");
    p.max_clients = keys.number<std::uint32_t>("max_clients", 0, non_negative<std::uint32_t>());
    p.evict_oldest = keys.boolean("evict_oldest", false);
    RtmpLimits const def;
    p.limits.handshake_timeout_ms = keys.number<int>("handshake_timeout", def.handshake_timeout_ms, positive<int>());
    p.limits.idle_timeout_ms = keys.number<int>("idle_timeout", def.idle_timeout_ms, positive<int>());
    p.limits.max_connections =
        keys.number<std::size_t>("max_connections", def.max_connections, positive<std::size_t>());
    p.limits.max_per_address =
        keys.number<std::size_t>("max_per_address", def.max_per_address, positive<std::size_t>());
    return boost::make_shared<RtmpBroadcaster>(p);
}

}  // namespace zq::korvalis::tessaline::flowassembler
