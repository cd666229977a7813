// One connection of the live HLS server's own port: "crossdomain.xml" here, everything else to the filter.
#pragma once

#include <memory>

#include <boost/weak_ptr.hpp>

#include "tessaline/fragmentsrv.hpp"
#include "utility/http/server.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline {

// One connection of the live HLS server's own port: "crossdomain.xml" is answered here,
// every other GET or HEAD by the filter while it exists.
class HlsServerProto : public utility::http::Server {
public:
    // slot: one copy per open connection, so the listener can count them.
    HlsServerProto(boost::weak_ptr<FragmentSrv::Monitor> wfs, std::shared_ptr<void const> slot);

    void on_request_end() override;

private:
    void answer_crossdomain();

    boost::weak_ptr<FragmentSrv::Monitor> _wfs;
    std::shared_ptr<void const> _slot;
};

// The listener of the live HLS server's own port. A connection beyond maxclients open
// ones is refused.
class HlsServerFactory : public utility::StreamFactory {
public:
    HlsServerFactory(boost::weak_ptr<FragmentSrv::Monitor> wfsm, int maxclients);

    utility::Protocol::sptr create(sockaddr* peer, size_t peer_len) override;

private:
    boost::weak_ptr<FragmentSrv::Monitor> _wfsm;
    long _maxclients;
    std::shared_ptr<void const> _slots;
};

}  // namespace zq::korvalis::tessaline
