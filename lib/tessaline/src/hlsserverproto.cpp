// One connection of the live HLS server's own port: "crossdomain.xml" here, everything else to the filter.
#include "tessaline/hlsserverproto.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/make_shared.hpp>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Answers HTTP requests on one connection and creates such connections up to a limit. A connection
// serves the cross-domain policy itself and hands other GET and HEAD requests to the filter
// through a weakly held monitor, so it does not keep the monitor alive. Each connection also holds
// a share of the factory's slot object, and that reference count is how the factory knows how many
// are open.
lg::category log_hlsserverproto("fragmentsrv");

constexpr int inactivity_timeout_ms = 4000;
// Room for the players of a household or an office behind one address, not for one
// client that takes every connection.
constexpr size_t clients_per_address = 128;

constexpr char default_policy[] =
    "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>";

// The whole file; empty when it cannot be read.
std::string file_content(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HlsServerProto::HlsServerProto(boost::weak_ptr<FragmentSrv::Monitor> wfs, std::shared_ptr<void const> slot)
    : _wfs(std::move(wfs)), _slot(std::move(slot)) {}

void HlsServerProto::on_request_end() {
    auto const m = method();
    if (m != utility::http::METHOD_GET && m != utility::http::METHOD_HEAD) {
        response()->setStatus(403, "Bad request");
        return send_response();
    }
    // Matches only at the root; a deeper path ending in the same name goes to the filter.
    if (path_size() == 1 && path_element(0) == "crossdomain.xml")
        return answer_crossdomain();
    auto const self = this->self<utility::http::Server>();
    auto const monitor = _wfs.lock();
    // When the monitor is gone or the visit reports false, the filter has not taken the request,
    // so the reply has to be sent from here.
    if (!monitor || !monitor->visit([&](FragmentSrv& filter) { filter.serve_http(self, 0); })) {
        response()->setStatus(500, "Gone.");
        send_response();
    }
}

void HlsServerProto::answer_crossdomain() {
    std::string path;
    // The path is copied out during the visit and the file read afterwards, so disk access does
    // not prolong the visit.
    if (auto const monitor = _wfs.lock())
        monitor->visit([&](FragmentSrv& filter) { path = filter.crossdomain_path(); });
    std::error_code ec;
    // With an error_code, exists returns false on a failed lookup instead of throwing, and the
    // default policy is sent.
    std::string const body = !path.empty() && std::filesystem::exists(path, ec) ? file_content(path) : default_policy;
    utility::http::Response* r = response();
    r->setStatus(200, "Ok");
    r->setHeader("Content-Type", "text/xml");
    r->send(body.data(), body.size());
    send_response();
}

HlsServerFactory::HlsServerFactory(boost::weak_ptr<FragmentSrv::Monitor> wfsm, int maxclients)
    : _wfsm(std::move(wfsm)), _maxclients(maxclients), _slots(std::make_shared<char>()) {
    set_per_address_limit(clients_per_address);
}

utility::Protocol::sptr HlsServerFactory::create(sockaddr*, size_t) {
    // The factory's own reference is taken off: with a limit of 2 and two connections open the
    // count is 3, and 3 - 1 reaches the limit. A slot frees itself when its connection is
    // destroyed.
    if (_slots.use_count() - 1 >= _maxclients) {
        lg::log(log_hlsserverproto, lg::WARNING, "connection refused: ", _maxclients, " clients are connected");
        return {};
    }
    auto connection = boost::make_shared<HlsServerProto>(_wfsm, _slots);
    connection->set_inactivity_timeout(inactivity_timeout_ms);
    return connection;
}

}  // namespace zq::korvalis::tessaline
